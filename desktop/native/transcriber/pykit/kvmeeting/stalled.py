"""A host that stops reading: the binary's standard output is a one-page pipe that is read up to
"listening" and then left to fill."""

import array
import fcntl
import os
import subprocess
import termios
import time

F_SETPIPE_SZ = 1031


class StalledHost:
    """Spawns the binary against the server and reads its output up to "listening"; `fill()`
    returns once the pipe holds most of a page, so that the binary's next lines block."""

    def __init__(self, binary, server, args=()):
        self.readEnd, writeEnd = os.pipe()
        fcntl.fcntl(writeEnd, F_SETPIPE_SZ, 4096)
        self.proc = subprocess.Popen([binary, *args], env=server.env, stdin=subprocess.PIPE,
                                     stdout=writeEnd, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(writeEnd)
        seen = b""
        while b'"listening"' not in seen:
            chunk = os.read(self.readEnd, 4096)
            if not chunk:
                raise RuntimeError("the transcriber ended before listening")
            seen = seen[-200:] + chunk

    def queued(self):
        count = array.array("i", [0])
        fcntl.ioctl(self.readEnd, termios.FIONREAD, count)
        return count[0]

    def fill(self, timeout=60.0):
        """True once the pipe holds half a page or more (envelope lines come every 0.5 s)."""
        deadline = time.monotonic() + timeout
        while self.queued() < 2048:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def exitWithin(self, limit):
        """Seconds until the process exited, or None when it still ran after `limit` (then it is
        killed)."""
        start = time.monotonic()
        try:
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            return None
        return time.monotonic() - start

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        os.close(self.readEnd)
