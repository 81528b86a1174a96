"""Tracks played from one connection to the server, all written before any starts and started
together, through libpulse by ctypes: nothing of ours runs while they play, so a starved machine
cannot make one fall behind the other."""

import ctypes
import ctypes.util
import threading
import time

from .clips import RATE

_CONTEXT_READY, _CONTEXT_FAILED, _CONTEXT_TERMINATED = 4, 5, 6
_STREAM_READY, _STREAM_FAILED, _STREAM_TERMINATED = 2, 3, 4
_OPERATION_RUNNING = 0
_SAMPLE_S16LE = 3
_CONTEXT_NOAUTOSPAWN = 1
_STREAM_START_CORKED = 1
# The server's own bound on a stream's buffer (4 MiB): the whole of each track must fit, as a
# track still being written could run dry on a starved machine.
MAX_BYTES = 4 * 1024 * 1024 - 64 * 1024


class _SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _BufferAttr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


def _library():
    lib = ctypes.CDLL(ctypes.util.find_library("pulse") or "libpulse.so.0")
    p = ctypes.c_void_p
    signatures = {
        "pa_threaded_mainloop_new": (p, []),
        "pa_threaded_mainloop_start": (ctypes.c_int, [p]),
        "pa_threaded_mainloop_stop": (None, [p]),
        "pa_threaded_mainloop_free": (None, [p]),
        "pa_threaded_mainloop_lock": (None, [p]),
        "pa_threaded_mainloop_unlock": (None, [p]),
        "pa_threaded_mainloop_get_api": (p, [p]),
        "pa_context_new": (p, [p, ctypes.c_char_p]),
        "pa_context_connect": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_int, p]),
        "pa_context_get_state": (ctypes.c_int, [p]),
        "pa_context_disconnect": (None, [p]),
        "pa_context_unref": (None, [p]),
        "pa_stream_new": (p, [p, ctypes.c_char_p, ctypes.POINTER(_SampleSpec), p]),
        "pa_stream_connect_playback": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.POINTER(_BufferAttr),
                                                      ctypes.c_int, p, p]),
        "pa_stream_get_state": (ctypes.c_int, [p]),
        "pa_stream_writable_size": (ctypes.c_size_t, [p]),
        "pa_stream_write": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_size_t, p, ctypes.c_int64, ctypes.c_int]),
        "pa_stream_cork": (p, [p, ctypes.c_int, p, p]),
        "pa_stream_drain": (p, [p, p, p]),
        "pa_stream_disconnect": (ctypes.c_int, [p]),
        "pa_stream_unref": (None, [p]),
        "pa_operation_get_state": (ctypes.c_int, [p]),
        "pa_operation_unref": (None, [p]),
    }
    for name, (result, args) in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = result, args
    return lib


_lib = None


class TogetherPlayer:
    """Plays 16 kHz mono PCM into several sinks of one server, each track from the same moment
    on: every stream is created corked and holds its whole track before all are uncorked in one
    round trip. The server then plays them on its own, so their relative timing is fixed for the
    whole run however late this process is scheduled. The same interface as Player: wait(),
    stop()."""

    TIMEOUT = 10.0

    def __init__(self, server, tracks, startAt=None):
        """`tracks`: (sink, pcm) pairs. Returns once every track is on the server; playback starts
        at `startAt` (monotonic; default: as soon as they are), which `startAt` then holds."""
        global _lib
        if _lib is None:
            _lib = _library()
        self.loop = self.context = None
        self.streams, self.drains = [], []
        self.stopped = threading.Event()
        try:
            self._open(server, tracks)
        except BaseException:
            self._close()
            raise
        self.startAt = max(startAt if startAt is not None else 0.0, time.monotonic())
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def _await(self, ready, what):
        deadline = time.monotonic() + self.TIMEOUT
        while True:
            _lib.pa_threaded_mainloop_lock(self.loop)
            try:
                done = ready()
            finally:
                _lib.pa_threaded_mainloop_unlock(self.loop)
            if done:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"no answer from the audio server {what}")
            time.sleep(0.002)

    def _open(self, server, tracks):
        self.loop = _lib.pa_threaded_mainloop_new()
        self.context = _lib.pa_context_new(_lib.pa_threaded_mainloop_get_api(self.loop), b"kv-meeting")
        if _lib.pa_context_connect(self.context, server.exports["PULSE_SERVER"].encode(),
                                   _CONTEXT_NOAUTOSPAWN, None) < 0:
            raise RuntimeError("cannot connect to the audio server")
        _lib.pa_threaded_mainloop_start(self.loop)

        def contextReady():
            state = _lib.pa_context_get_state(self.context)
            if state in (_CONTEXT_FAILED, _CONTEXT_TERMINATED):
                raise RuntimeError("the audio server refused the connection")
            return state == _CONTEXT_READY

        self._await(contextReady, "to the connection")
        spec = _SampleSpec(_SAMPLE_S16LE, RATE, 1)
        _lib.pa_threaded_mainloop_lock(self.loop)
        try:
            for sink, pcm in tracks:
                if len(pcm) > MAX_BYTES:
                    raise ValueError(f"a track of {len(pcm)} bytes does not fit a stream's buffer")
                stream = _lib.pa_stream_new(self.context, b"kv-meeting", ctypes.byref(spec), None)
                if not stream:
                    raise RuntimeError("cannot create a stream")
                self.streams.append((stream, pcm))
                # Target length the whole track: the server asks for all of it at once and never
                # waits for more. Without latency adjustment the sink keeps its own low latency.
                size = max(len(pcm), 4096)
                attr = _BufferAttr(0xFFFFFFFF, size, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
                if _lib.pa_stream_connect_playback(stream, sink.encode(), ctypes.byref(attr),
                                                   _STREAM_START_CORKED, None, None) < 0:
                    raise RuntimeError(f"cannot play into {sink}")
        finally:
            _lib.pa_threaded_mainloop_unlock(self.loop)

        def streamsReady():
            states = [_lib.pa_stream_get_state(s) for s, _ in self.streams]
            if any(state in (_STREAM_FAILED, _STREAM_TERMINATED) for state in states):
                raise RuntimeError("the audio server refused a stream")
            return all(state == _STREAM_READY for state in states)

        self._await(streamsReady, "to the streams")
        for stream, pcm in self.streams:
            written = [0]

            def filled(stream=stream, pcm=pcm, written=written):
                room = _lib.pa_stream_writable_size(stream)
                if room > 0 and written[0] < len(pcm):
                    piece = pcm[written[0]: written[0] + min(room, 64 * 1024)]
                    if _lib.pa_stream_write(stream, piece, len(piece), None, 0, 0) < 0:
                        raise RuntimeError("the audio server refused a track")
                    written[0] += len(piece)
                return written[0] >= len(pcm)

            self._await(filled, "while a track was written")

    def run(self):
        if self.stopped.wait(max(0.0, self.startAt - time.monotonic())):
            return
        _lib.pa_threaded_mainloop_lock(self.loop)
        try:
            corks = [_lib.pa_stream_cork(s, 0, None, None) for s, _ in self.streams]
            self.drains = [_lib.pa_stream_drain(s, None, None) for s, _ in self.streams]
        finally:
            _lib.pa_threaded_mainloop_unlock(self.loop)
        for operation in corks:
            if operation:
                _lib.pa_operation_unref(operation)

    def finished(self):
        """True once every track has been played out (the server drained each stream)."""
        if self.thread.is_alive() or not self.drains:
            return False
        _lib.pa_threaded_mainloop_lock(self.loop)
        try:
            return all(not d or _lib.pa_operation_get_state(d) != _OPERATION_RUNNING for d in self.drains)
        finally:
            _lib.pa_threaded_mainloop_unlock(self.loop)

    def wait(self, timeout=None):
        """Until every track was played, or `timeout` seconds (a suspended sink never drains)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.loop is not None and not self.finished():
            if deadline is not None and time.monotonic() >= deadline:
                return
            if self.stopped.wait(0.02):
                return

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self._close()

    def _close(self):
        if self.loop is None:
            return
        _lib.pa_threaded_mainloop_lock(self.loop)
        try:
            for operation in self.drains:
                if operation:
                    _lib.pa_operation_unref(operation)
            self.drains = []
            for stream, _ in self.streams:
                _lib.pa_stream_disconnect(stream)
                _lib.pa_stream_unref(stream)
            self.streams = []
            if self.context:
                _lib.pa_context_disconnect(self.context)
                _lib.pa_context_unref(self.context)
                self.context = None
        finally:
            _lib.pa_threaded_mainloop_unlock(self.loop)
        _lib.pa_threaded_mainloop_stop(self.loop)
        _lib.pa_threaded_mainloop_free(self.loop)
        self.loop = None
