"""Recorded clips of the meeting and the meetings made of them: the others' LibriVox sentences,
the user's two voices, turns laid out on one timeline, and a loudspeaker echo to mix in."""

import array
import os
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
