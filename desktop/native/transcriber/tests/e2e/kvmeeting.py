"""A recorded meeting played through a private PulseAudio server, and the transcriber run against it.

Shared by the end-to-end tests, the end-to-end benchmark and scripts/demo. Everything here uses
the Python standard library and the command-line tools of Debian's pulseaudio, pulseaudio-utils
and pocketsphinx-testdata packages.

Times measured here are time.monotonic() seconds. The transcriber stamps its events with seconds
since its own start; `Transcriber.spawnedAt` is the monotonic time just before it was started, so
`spawnedAt + t` maps an event time onto this clock to within a few milliseconds.
"""

import array
import json
import math
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

RATE = 16000  # every clip of the meeting is 16 kHz mono signed 16-bit
BYTES_PER_SECOND = RATE * 2
TESTDATA = "/usr/share/pocketsphinx/test/data"  # Debian's pocketsphinx-testdata

# The other participants: five LibriVox sentences with reference transcripts beside them.
LIBRIVOX_IDS = [
    "sense_and_sensibility_01_austen_64kb-0870",
    "sense_and_sensibility_01_austen_64kb-0880",
    "sense_and_sensibility_01_austen_64kb-0890",
    "sense_and_sensibility_01_austen_64kb-0920",
    "sense_and_sensibility_01_austen_64kb-0930",
]

# The user: two other recorded voices from the same package (raw 16 kHz files).
ME_CLIPS = {
    "goforward": "go forward ten meters",
    "something": "go somewhere and do something",
}


class Clip:
    def __init__(self, name, speaker, pcm, words):
        self.name = name
        self.speaker = speaker
        self.pcm = pcm
        self.words = words

    @property
    def seconds(self):
        return len(self.pcm) / BYTES_PER_SECOND


def references(path):
    """A transcription file's reference words per utterance: lines "words (utterance-id)"."""
    refs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            text, _, rest = line.rpartition("(")
            words = [w for w in text.split() if w not in ("<s>", "</s>")]
            refs[rest.rstrip(")")] = " ".join(words)
    return refs


def librivoxReferences():
    return references(os.path.join(TESTDATA, "librivox", "transcription"))


def loadRaw(path):
    """16 kHz 16-bit PCM without a header, cut to whole samples."""
    with open(path, "rb") as f:
        pcm = f.read()
    return pcm[: len(pcm) // 2 * 2]



def loadWav(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError(f"{path}: expected 16 kHz mono 16-bit")
        return w.readframes(w.getnframes())


def othersClip(fileId):
    pcm = loadWav(os.path.join(TESTDATA, "librivox", fileId + ".wav"))
    return Clip(fileId, "others", pcm, librivoxReferences()[fileId])


def meClip(name):
    return Clip(name, "Me", loadRaw(os.path.join(TESTDATA, name + ".raw")), ME_CLIPS[name])


def frameLevels(pcm):
    """Level of each 20 ms frame of 16 kHz PCM, as the transcriber's meter computes it."""
    samples = array.array("h", pcm[: len(pcm) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    step = RATE // 50
    levels = []
    for i in range(0, len(samples) - step + 1, step):
        meanSquare = sum(x * x for x in samples[i: i + step]) / step / 32768.0 ** 2
        levels.append(0.5 * math.log(meanSquare + 1e-8))
    return levels


def speechThreshold(clip):
    """Level above which a frame of the clip counts as speech: within 3 nepers (26 dB) of its peak."""
    return max(frameLevels(clip.pcm)) - 3.0


def speechSpan(clip):
    """(onset, end) of the speech in a clip, in seconds."""
    levels = frameLevels(clip.pcm)
    floor = speechThreshold(clip)
    loud = [i for i, v in enumerate(levels) if v > floor]
    return loud[0] * 0.02, (loud[-1] + 1) * 0.02


def speechOnset(clip):
    """(onset seconds, level) of the clip's first word: the first frame halfway, in level, between
    the recording's own noise floor (its 10th percentile frame) and its peak. Unlike
    speechThreshold this does not take a noisy recording's breath or hiss for speech."""
    levels = frameLevels(clip.pcm)
    floor = sorted(levels)[len(levels) // 10]
    level = (floor + max(levels)) / 2
    return next(i for i, v in enumerate(levels) if v > level) * 0.02, level


def silence(seconds):
    return bytes(int(seconds * RATE) * 2)


class Meeting:
    """Two tracks of equal length, one per speaker, built from clips that take turns."""

    def __init__(self, turns, gap=1.5, lead=1.0, tail=2.0):
        self.turns = []  # (clip, start seconds, end seconds) on the meeting's timeline
        tracks = {"Me": bytearray(), "others": bytearray()}
        pos = len(silence(lead))
        for clip in turns:
            start = pos / BYTES_PER_SECOND
            self.turns.append((clip, start, start + clip.seconds))
            for track in tracks.values():
                track.extend(bytes(pos - len(track)))
            tracks[clip.speaker].extend(clip.pcm)
            pos += len(clip.pcm) + len(silence(gap))
        end = pos - len(silence(gap)) + len(silence(tail))
        for track in tracks.values():
            track.extend(bytes(end - len(track)))
        self.tracks = {k: bytes(v) for k, v in tracks.items()}
        self.seconds = end / BYTES_PER_SECOND

    def turnsOf(self, speaker):
        return [t for t in self.turns if t[0].speaker == speaker]


class Echo:
    """A laptop's loudspeaker heard by its own microphone: the system audio, attenuated and
    delayed, with the short decaying tail of a small room, mixed in advance into what the
    microphone hears so that every run hears the same echo."""

    def __init__(self, delay=0.12, gain=0.5, taps=((0.0, 1.0), (0.007, 0.45), (0.019, -0.25), (0.043, 0.12))):
        self.delay = delay
        self.gain = gain
        self.taps = [(int(round((delay + at) * RATE)), gain * weight) for at, weight in taps]

    def heard(self, system):
        """What the microphone picks up of `system` (16 kHz PCM): the echo alone, same length."""
        source = array.array("h", system)
        out = [0.0] * len(source)
        for lag, weight in self.taps:
            for i in range(lag, len(source)):
                out[i] += weight * source[i - lag]
        return array.array("h", (max(-32768, min(32767, int(v))) for v in out)).tobytes()

    def mix(self, mic, system):
        """The microphone's own sound plus the echo of `system`."""
        a, b = array.array("h", mic), array.array("h", self.heard(system))
        return array.array("h", (max(-32768, min(32767, x + y)) for x, y in zip(a, b))).tobytes()


def fullMeeting():
    """Both speakers taking turns: seven turns, about 43 seconds."""
    me = [meClip("goforward"), meClip("something")]
    others = [othersClip(i) for i in LIBRIVOX_IDS]
    return Meeting([me[0], others[0], others[1], me[1], others[2], others[3], others[4]])


HERE = os.path.dirname(os.path.abspath(__file__))
PRIVATE_PULSE = os.path.join(HERE, "..", "..", "platform", "linux", "testing", "private-pulse")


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

    A packet is a 20-byte descriptor (length, channel, offset high and low, flags: big-endian
    32-bit) and `length` bytes; a control packet has channel 0xffffffff and a tag structure whose
    first value is the command ('L' and a big-endian 32-bit number)."""

    DESCRIPTOR = struct.Struct(">5I")
    CONTROL = 0xFFFFFFFF

    def __init__(self, server, cutAt=None, stallAt=None):
        self.server = server
        self.cutAt = cutAt
        self.stallAt = stallAt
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
            threading.Thread(target=self.fromServer, args=(upstream, client), daemon=True).start()
            number += 1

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

    def fromServer(self, upstream, client):
        try:
            while True:
                data = upstream.recv(65536)
                if not data or self.holdIfFrozen():
                    break
                client.sendall(data)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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

    def onsetAt(self, after, level):
        """When the first 20 ms frame louder than `level` was heard, on the monotonic clock, at or
        after `after`; None if never. Times come from the position in the recording: sample k was
        heard at anchor + k / RATE, the anchor being the earliest that any chunk's arrival allows,
        so a reader that fell behind on a loaded machine does not make the audio look late."""
        chunks = list(self.chunks)
        if not chunks:
            return None
        position, anchor = 0, math.inf
        for arrival, data in chunks:
            position += len(data) // 2
            anchor = min(anchor, arrival - position / RATE)
        pcm = b"".join(data for _, data in chunks)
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
    Echo, the microphone also hears the loudspeakers (the "others" track)."""
    mic = meeting.tracks["Me"]
    if echo is not None:
        mic = echo.mix(mic, meeting.tracks["others"])
    startAt = time.monotonic() + startIn
    players = [Player(server, server.SPEAKERS, meeting.tracks["others"], startAt),
               Player(server, server.MIC_FEED, mic, startAt)]
    return players, startAt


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


def stamp(seconds):
    seconds = max(0, int(seconds))
    return f"{seconds // 60:02d}:{seconds % 60:02d}"


def finalLine(event):
    """A final segment as a readable line "[mm:ss] Me: ..."."""
    return f"[{stamp(event.get('start', 0))}] {event.get('speaker')}: {event.get('text')}"


def transcript(events):
    """Final segments as readable lines, in the order of their start."""
    finals = [e for e in events if e.get("type") == "segment" and e.get("final")]
    finals.sort(key=lambda e: e.get("start", 0))
    return [finalLine(e) for e in finals]

