"""The product binary run as a host runs it, its events read line by line."""

import json
import os
import signal
import subprocess
import threading
import time


class Transcriber:
    """The product binary as the host runs it: events read line by line, each parsed as JSON."""

    def __init__(self, binary, server=None, args=(), preexec=None, env=None):
        """`preexec` runs in the child before the binary starts (limits, signal dispositions);
        `env` adds variables to the child's environment."""
        self.binary = binary
        self.events = []  # (monotonic arrival, event)
        self.badLines = []
        self.cond = threading.Condition()
        self.spawnedAt = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, *args], env={**(server.env if server else os.environ), **(env or {})}, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=preexec)
        self.eof = False
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.stderr = b""
        self.errReader = threading.Thread(target=self.readErr, daemon=True)
        self.errReader.start()

    def read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            try:
                event = json.loads(raw)
                if not isinstance(event, dict) or "type" not in event:
                    raise ValueError("not an event")
            except ValueError:
                with self.cond:
                    self.badLines.append(raw)
                    self.cond.notify_all()
                continue
            with self.cond:
                self.events.append((now, event))
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def readErr(self):
        self.stderr = self.proc.stderr.read()

    def waitFor(self, match, timeout=15.0):
        """The first event for which match(event) holds, waiting for it; None on timeout or exit."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for _, event in self.events:
                    if match(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    return None
                self.cond.wait(left)

    def waitForStatus(self, status, timeout=15.0):
        return self.waitFor(lambda e: e.get("type") == "status" and e.get("status") == status, timeout)

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def closeInput(self):
        self.proc.stdin.close()

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def finish(self, timeout=20.0):
        """Waits for the exit and the end of output; returns the exit code."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(5)
        self.errReader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass  # input already gone with the process
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()

    def of(self, type_, **keys):
        with self.cond:
            return [(t, e) for t, e in self.events
                    if e.get("type") == type_ and all(e.get(k) == v for k, v in keys.items())]

    def segments(self, speaker=None, final=None):
        return [(t, e) for t, e in self.of("segment")
                if (speaker is None or e.get("speaker") == speaker) and (final is None or e.get("final") == final)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def onsetAfter(t, channel, after, threshold):
    """Monotonic time of the first "env" frame of the channel louder than threshold after `after`."""
    for _, e in t.of("env", channel=channel):
        for i, v in enumerate(e["e"]):
            at = t.spawnedAt + e["t0"] + 0.02 * i
            if at > after and v > threshold:
                return at
    return None
