"""A private PulseAudio server of our own (the private-pulse fixture)."""

import os
import signal
import socket
import subprocess
import time


HERE = os.path.dirname(os.path.abspath(__file__))
PRIVATE_PULSE = os.path.normpath(os.path.join(HERE, "..", "..", "tests", "fixtures", "private-pulse"))


class PrivateServer:
    """A PulseAudio server of our own (the private-pulse fixture): null sinks "kv_speakers" and
    "kv_headset" as outputs and a virtual microphone "kv_mic" that hears the sink "kv_mic_feed"."""

    SPEAKERS = "kv_speakers"
    HEADSET = "kv_headset"
    MIC_FEED = "kv_mic_feed"
    MIC = "kv_mic"

    def __init__(self, sinks=True):
        self.sinks = sinks
        self.exports = {}

    @property
    def env(self):
        """Environment that points a client at this server and never at another one."""
        env = dict(os.environ)
        env.update(self.exports)
        return env

    @property
    def pid(self):
        return int(self.exports["KV_PULSE_PID"])

    def start(self):
        args = [PRIVATE_PULSE, "start"] + ([] if self.sinks else ["--no-sink"])
        out = subprocess.run(args, capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError("private-pulse start failed: " + out.stderr)
        for line in out.stdout.splitlines():
            for assignment in line.replace("export ", "", 1).split():
                key, _, value = assignment.partition("=")
                self.exports[key] = value.strip("'\"")
        return self

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, check=check,
                              timeout=10)

    @property
    def socketPath(self):
        return self.exports["PULSE_SERVER"].partition(":")[2]

    def kill(self):
        """Ends the server abruptly, as a crash would."""
        os.kill(self.pid, signal.SIGKILL)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def restart(self):
        """Starts a new daemon on the same socket and folder (after kill()); every export but the
        process id stays as it was. Returns the monotonic time the new daemon first accepted a
        connection."""
        proc = subprocess.Popen([PRIVATE_PULSE, "start", self.exports["KV_PULSE_DIR"]] +
                                ([] if self.sinks else ["--no-sink"]),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        accepting = None
        while accepting is None and proc.poll() is None:
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                probe.connect(self.socketPath)
                accepting = time.monotonic()
            except OSError:
                time.sleep(0.005)
            finally:
                probe.close()
        out, err = proc.communicate(timeout=30)
        if proc.returncode != 0:
            raise RuntimeError("private-pulse restart failed: " + err)
        for line in out.splitlines():
            for assignment in line.replace("export ", "", 1).split():
                key, _, value = assignment.partition("=")
                if key == "KV_PULSE_PID":
                    self.exports[key] = value.strip("'\"")
        return accepting if accepting is not None else time.monotonic()

    def stop(self):
        if self.exports:
            subprocess.run([PRIVATE_PULSE, "stop", self.exports["KV_PULSE_DIR"]], timeout=30)
            self.exports = {}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# Commands of PulseAudio's native protocol, by number, for readable reports.
