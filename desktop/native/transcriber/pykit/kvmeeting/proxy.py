"""A proxy between clients and a private server's socket, to count, cut or stall their requests."""

import os
import shutil
import socket
import struct
import tempfile
import threading


COMMAND_NAMES = {3: "CREATE_PLAYBACK_STREAM", 4: "DELETE_PLAYBACK_STREAM", 5: "CREATE_RECORD_STREAM",
                 6: "DELETE_RECORD_STREAM", 8: "AUTH", 9: "SET_CLIENT_NAME", 20: "GET_SERVER_INFO",
                 21: "GET_SINK_INFO", 22: "GET_SINK_INFO_LIST", 23: "GET_SOURCE_INFO",
                 24: "GET_SOURCE_INFO_LIST", 35: "SUBSCRIBE"}


class Proxy:
    """Stands between clients and a private server's socket, counting the clients' requests (every
    control packet, across all connections, in arrival order). At request number `cutAt` it closes
    both sides of that request's connection; from request number `stallAt` on it forwards nothing
    more in either direction on any connection, as a frozen server would. Clients reach it through
    `env`, which also turns shared memory off so that every byte goes through the socket.

    With `marker`, `hold()` stalls one kind of connection alone, as a stuck device would: from then
    until `release()` nothing the server sends reaches a client that has sent `marker` (a device's
    name, say) on that connection, and a new connection naming it is held as soon as it does.

    A packet is a 20-byte descriptor (length, channel, offset high and low, flags: big-endian
    32-bit) and `length` bytes; a control packet has channel 0xffffffff and a tag structure whose
    first value is the command ('L' and a big-endian 32-bit number)."""

    DESCRIPTOR = struct.Struct(">5I")
    CONTROL = 0xFFFFFFFF

    def __init__(self, server, cutAt=None, stallAt=None, marker=None):
        self.server = server
        self.cutAt = cutAt
        self.stallAt = stallAt
        self.marker = marker
        self.marked = set()  # connection numbers that named the marker
        self.released = threading.Event()
        self.released.set()
        self.requests = []  # (connection number, command)
        self.lock = threading.Lock()
        self.frozen = threading.Event()
        self.closed = threading.Event()
        self.sockets = []
        self.dir = tempfile.mkdtemp(prefix="kv-proxy-")
        self.path = os.path.join(self.dir, "native")
        self.config = os.path.join(self.dir, "client.conf")
        with open(self.config, "w") as f:
            f.write("autospawn = no\nenable-shm = no\nenable-memfd = no\n")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        threading.Thread(target=self.accept, daemon=True).start()

    @property
    def env(self):
        env = self.server.env
        env.update(PULSE_SERVER="unix:" + self.path, PULSE_CLIENTCONFIG=self.config)
        return env

    def commands(self):
        with self.lock:
            return [(n, COMMAND_NAMES.get(c, str(c))) for n, c in self.requests]

    def accept(self):
        number = 0
        while not self.closed.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                upstream.connect(self.server.socketPath)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, upstream]
            threading.Thread(target=self.fromClient, args=(number, client, upstream), daemon=True).start()
            threading.Thread(target=self.fromServer, args=(number, upstream, client), daemon=True).start()
            number += 1

    def hold(self):
        self.released.clear()

    def release(self):
        self.released.set()

    def waitWhileHeld(self, number):
        while not self.released.is_set() and not self.closed.is_set():
            with self.lock:
                if number not in self.marked:
                    return
            self.released.wait(0.05)

    def holdIfFrozen(self):
        if self.frozen.is_set():
            self.closed.wait()
            return True
        return False

    def split(self, pending):
        """The complete packets at the front of `pending`, and what is left."""
        packets = []
        while len(pending) >= self.DESCRIPTOR.size:
            length = self.DESCRIPTOR.unpack_from(pending)[0]
            if len(pending) < self.DESCRIPTOR.size + length:
                break
            packets.append(pending[: self.DESCRIPTOR.size + length])
            pending = pending[self.DESCRIPTOR.size + length:]
        return packets, pending

    def passes(self, number, packet):
        """Counts a request; False when this one cuts its connection."""
        if self.marker is not None and self.marker in packet:
            with self.lock:
                self.marked.add(number)
        length, channel = self.DESCRIPTOR.unpack_from(packet)[:2]
        if channel != self.CONTROL or length < 5 or packet[20:21] != b"L":
            return True
        with self.lock:
            self.requests.append((number, struct.unpack_from(">I", packet, 21)[0]))
            count = len(self.requests)
        if count == self.stallAt:
            self.frozen.set()
        return count != self.cutAt

    def fromClient(self, number, client, upstream):
        pending = b""
        try:
            while data := client.recv(65536):
                packets, pending = self.split(pending + data)
                for packet in packets:
                    if not self.passes(number, packet) or self.holdIfFrozen():
                        raise EOFError
                    upstream.sendall(packet)
        except (OSError, EOFError):
            pass
        for s in (client, upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def fromServer(self, number, upstream, client):
        try:
            while True:
                data = upstream.recv(65536)
                if not data or self.holdIfFrozen():
                    break
                self.waitWhileHeld(number)
                client.sendall(data)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.released.set()
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
