"""Players that speak into the server's sinks on a schedule, and recorders of what a sink played."""

import math
import os
import statistics
import subprocess
import threading
import time

from .clips import RATE, Echo
from .levels import frameLevels, speechOnset
from .together import TogetherPlayer


class Player:
    """Plays 16 kHz PCM into one sink in real time, paced by us, so that the moment a sample is
    written is the moment it is heard to within the stream's small latency."""

    CHUNK = 0.02
    AHEAD = 0.1

    def __init__(self, server, device, pcm, startAt=None):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "--raw", f"--device={device}", "--format=s16le", f"--rate={RATE}",
             "--channels=1", f"--latency-msec={int(self.AHEAD * 1000)}", "--client-name=kv-meeting"],
            env=server.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pcm = pcm
        self.startAt = startAt if startAt is not None else time.monotonic() + 0.2
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        step = int(self.CHUNK * RATE) * 2
        try:
            for i, off in enumerate(range(0, len(self.pcm), step)):
                due = self.startAt + i * self.CHUNK - self.AHEAD
                delay = due - time.monotonic()
                if delay > 0 and self.stopped.wait(delay):
                    break
                self.proc.stdin.write(self.pcm[off: off + step])
                self.proc.stdin.flush()
        except (ValueError, OSError):
            pass  # the server went away; nothing more to play
        try:
            self.proc.stdin.close()
        except OSError:
            pass  # unwritten audio of a dead stream
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def wait(self, timeout=None):
        self.thread.join(timeout)

    def stop(self):
        self.stopped.set()
        if self.proc.poll() is None:
            self.proc.kill()
        self.thread.join(5)


class Recorder:
    """Records a sink's monitor in 10 ms reads, each stamped with its arrival: what was heard, when."""

    def __init__(self, server, sink):
        self.proc = subprocess.Popen(
            ["parec", "--raw", f"--device={sink}.monitor", "--format=s16le", f"--rate={RATE}", "--channels=1",
             "--latency-msec=10", "--client-name=kv-recorder"],
            env=server.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.chunks = []  # (monotonic arrival, bytes)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            data = os.read(self.proc.stdout.fileno(), RATE // 100 * 2)
            if not data:
                return
            self.chunks.append((time.monotonic(), data))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.thread.join(5)
        self.proc.stdout.close()

    def recording(self):
        """(PCM so far, monotonic time its first sample was heard): sample k was heard at
        anchor + k / RATE, the anchor being the earliest that any chunk's arrival allows, so a
        reader that fell behind on a loaded machine does not make the audio look late."""
        chunks = list(self.chunks)
        position, anchor = 0, math.inf
        for arrival, data in chunks:
            position += len(data) // 2
            anchor = min(anchor, arrival - position / RATE)
        return b"".join(data for _, data in chunks), anchor

    def onsetAt(self, after, level):
        """When the first 20 ms frame louder than `level` was heard, on the monotonic clock, at or
        after `after`; None if never. Times come from the position in the recording (recording())."""
        pcm, anchor = self.recording()
        if not pcm:
            return None
        for i, value in enumerate(frameLevels(pcm)):
            at = anchor + i * 0.02
            if at >= after and value > level:
                return at
        return None


def playbackDelay(meeting, startAt, recorder):
    """How far behind the players' schedule the sink really played, from a Recorder on the
    speakers' monitor: the median over the turns of "others" (both players share the schedule).
    Each onset is placed by its position in the recording, not by when the reader got it: a
    frame arrives after its end, and later still when the reader falls behind."""
    delays = []
    for clip, start, _ in meeting.turnsOf("others"):
        onset, level = speechOnset(clip)
        scheduled = startAt + start + onset
        heard = recorder.onsetAt(scheduled - 0.5, level)
        if heard is not None and abs(heard - scheduled) < 0.5:
            delays.append(heard - scheduled)
    return statistics.median(delays) if delays else 0.0


def playMeeting(server, meeting, startIn=0.3, echo=None):
    """Starts one player per track on a common start time; returns (players, startAt). With an
    Echo, the microphone also hears the loudspeakers (the "others" track), and both tracks play
    from one TogetherPlayer: a loudspeaker and its microphone share a room, so the echo's delay
    must not move with how each of two real-time players kept up on a starved machine."""
    if echo is not None:
        mic = echo.mix(meeting.tracks["Me"], meeting.tracks["others"])
        startAt = time.monotonic() + startIn
        player = TogetherPlayer(server, [(server.SPEAKERS, meeting.tracks["others"]), (server.MIC_FEED, mic)],
                                startAt)
        return [player], player.startAt
    startAt = time.monotonic() + startIn
    players = [Player(server, server.SPEAKERS, meeting.tracks["others"], startAt),
               Player(server, server.MIC_FEED, meeting.tracks["Me"], startAt)]
    return players, startAt
