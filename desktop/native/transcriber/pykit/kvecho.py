"""The loudspeaker echo on a private server, and what the transcriber makes of it: the run, the
attenuation of the echo on the "mic" envelope, the others' words that leak into "Me" and the
user's word error rate. Shared by test_echo.py and bench/run-echo; standard library only."""

import array
import math
import operator
import os
import re
import statistics
import time

import kvmeeting as km

NEPER_DB = 20 / math.log(10)


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def overlaid(meeting, clip, at):
    """The meeting with `clip` spoken `at` seconds into it on top of whatever plays then."""
    start = int(at * km.RATE) * 2
    track = bytearray(meeting.tracks[clip.speaker])
    track[start: start + len(clip.pcm)] = clip.pcm
    meeting.tracks[clip.speaker] = bytes(track[: len(meeting.tracks[clip.speaker])])
    meeting.turns.append((clip, at, at + clip.seconds))
    meeting.turns.sort(key=lambda turn: turn[1])
    return meeting


# The user speaking over the others: (the user's clip, the others' clip it is spoken over). Tuning
# and reporting use different clips, so that a setting chosen on the one is judged on the other.
CARDS = {"001": "ten of clubs", "002": "four queen of clubs", "003": "seven of clubs",
         "004": "five five", "005": "eight of spades four of clubs seven of hearts"}
DOUBLE_TALK = {
    "tuning": [("goforward", 0), ("cards/001", 1), ("cards/002", 0), ("cards/003", 1)],
    "reporting": [("something", 2), ("cards/005", 3), ("cards/004", 4)],
}


def userClip(name):
    """One of the user's recorded clips: goforward, something, or cards/NNN."""
    if name.startswith("cards/"):
        pcm = km.loadWav(os.path.join(km.TESTDATA, name + ".wav"))
        return km.Clip(name, "Me", pcm, CARDS[name.split("/")[1]])
    return km.meClip(name)


def doubleTalkMeeting(which):
    """The others' turns of the set, the user speaking over the middle of each."""
    pairs = DOUBLE_TALK[which]
    meeting = km.Meeting([km.othersClip(km.LIBRIVOX_IDS[i]) for _, i in pairs], gap=1.5,
                         lead=1.0, tail=2.5)
    for (name, _), (_, start, end) in zip(pairs, list(meeting.turns)):
        clip = userClip(name)
        overlaid(meeting, clip, max(start, (start + end - clip.seconds) / 2))
    return meeting


def echoMeeting(doubleTalk=False):
    """The user speaks, then two of the others' turns, then the user again: about 30 s. With
    doubleTalk, the user also speaks over the second of the others' turns."""
    me = [km.meClip("goforward"), km.meClip("something")]
    others = [km.othersClip(km.LIBRIVOX_IDS[0]), km.othersClip(km.LIBRIVOX_IDS[4])]
    meeting = km.Meeting([me[0], others[0], others[1], me[1]], gap=1.5, lead=1.0, tail=2.5)
    if doubleTalk:
        _, start, end = meeting.turnsOf("others")[1]
        overlaid(meeting, km.meClip("goforward"), (start + end) / 2 - 1.0)
    return meeting


class PartEcho(km.Echo):
    """The loudspeaker heard only from `start` to `end` seconds into the meeting: a headset pulled
    out, then plugged back; the rest of the time the microphone hears the user alone."""

    def __init__(self, start, end, **kwargs):
        super().__init__(**kwargs)
        self.start, self.end = start, end

    def heard(self, system):
        out = bytearray(super().heard(system))
        start, end = (min(len(out), int(at * km.RATE) * 2) for at in (self.start, self.end))
        out[:start] = bytes(start)
        out[end:] = bytes(len(out) - end)
        return bytes(out)


def headsetMeeting():
    """Headset, then loudspeaker, then headset again, the others speaking in each: the user over
    the middle of the first and the last of the others' turns, the middle one the others' alone;
    about 27 s. Returns the meeting and the loudspeaker's span, from just before the middle turn
    to just before the last."""
    others = [km.othersClip(km.LIBRIVOX_IDS[i]) for i in (0, 3, 0)]
    meeting = km.Meeting(others, gap=1.5, lead=1.0, tail=2.5)
    turns = list(meeting.turns)
    for name, (_, start, end) in (("goforward", turns[0]), ("something", turns[2])):
        clip = km.meClip(name)
        overlaid(meeting, clip, max(start, end - clip.seconds - 0.3))
    return meeting, (turns[1][1] - 0.6, turns[2][1] - 0.6)


class EchoRun:
    """One meeting played on a fresh private server while the transcriber listens; the
    microphone hears the user plus `echo`, recorded beside the run as the microphone heard it."""

    # A starved machine runs the decoders seconds behind the audio (up to 10 s on two processors
    # shared by three runs), and a stop before they reach the meeting's last turns loses those
    # turns' words: the run waits up to this long for them before it stops the transcriber.
    CATCH_UP_SECONDS = 20.0

    def __init__(self, binary, meeting, echo, args=(), env=None, actions=()):
        """`actions`: (meeting time, action(server)) done at that time; each is given back in
        `done` with the monotonic time it ran."""
        self.meeting = meeting
        self.echo = echo
        self.done = []
        with km.PrivateServer() as server:
            self.t = km.Transcriber(binary, server, list(args), env=env)
            try:
                if self.t.waitForStatus("listening", 20) is None:
                    raise AssertionError("no listening: %r" % (self.t.events,))
                self.heard = km.Recorder(server, server.MIC_FEED)
                self.played = km.Recorder(server, server.SPEAKERS)
                players, self.startAt = km.playMeeting(server, meeting, echo=echo)
                for at, action in actions:
                    time.sleep(max(0.0, self.startAt + at - time.monotonic()))
                    action(server)
                    self.done.append(time.monotonic())
                # A player whose sink was suspended cannot finish; the meeting is over anyway.
                for p in players:
                    p.wait(max(0.0, self.startAt + meeting.seconds + 3 - time.monotonic()))
                    p.stop()
                self.heard.stop()
                self.played.stop()
                self.cpuSeconds = processCpu(self.t.proc.pid)
                self.awaitLastTurns(["Me"] if "--mic-only" in args else ["Me", "others"])
                self.t.send("stop\n")
                self.code = self.t.finish(20)
            finally:
                self.t.kill()
        self.lag = self.alignment()

    def awaitLastTurns(self, speakers):
        """Until each speaker has a final reaching into its last turn, or CATCH_UP_SECONDS."""
        deadline = time.monotonic() + self.CATCH_UP_SECONDS
        for speaker in speakers:
            starts = [start for clip, start, _ in self.meeting.turns if clip.speaker == speaker]
            if not starts:
                continue
            last = self.startAt + max(starts)
            self.t.waitFor(lambda e, s=speaker: e.get("type") == "segment" and e.get("final")
                           and e.get("speaker") == s and self.t.spawnedAt + e["end"] >= last,
                           max(0.0, deadline - time.monotonic()))

    def micLevels(self):
        """(monotonic time heard, level) of every "mic" envelope value."""
        return [(self.t.spawnedAt + e["t0"] + 0.02 * i, v)
                for _, e in self.t.of("env", channel="mic") for i, v in enumerate(e["e"])]

    def echoDelay(self, inside):
        """How far behind the loudspeakers the microphone heard their sound at meeting times for
        which inside(t), in seconds to 20 ms, from the two recordings' levels."""
        played = dict((round(at / 0.02), math.exp(2 * v)) for at, v in self.heardLevels(self.played))
        heard = dict((round(at / 0.02), math.exp(2 * v)) for at, v in self.heardLevels())
        frames = [k for k in played if inside(k * 0.02 - self.startAt)]
        best, bestScore = None, -math.inf
        for step in range(-20, 50):
            pairs = [(played[k], heard[k + step]) for k in frames if k + step in heard]
            if len(pairs) < 50:
                continue
            mx, my = statistics.fmean(x for x, _ in pairs), statistics.fmean(y for _, y in pairs)
            score = sum((x - mx) * (y - my) for x, y in pairs) / math.sqrt(
                sum((x - mx) ** 2 for x, _ in pairs) * sum((y - my) ** 2 for _, y in pairs) + 1e-30)
            if score > bestScore:
                best, bestScore = step * 0.02, score
        return best

    def delayTrack(self, inside, window=1.0, hop=0.5):
        """[(meeting time, seconds, correlation)]: how far behind the loudspeakers' recording the
        microphone's recording has their sound, in windows of `window` s every `hop` s at meeting times
        for which inside(t), from the samples themselves (to 1/16 ms). How the rig's echo path
        moves over a run; a window whose best correlation is low (the user's voice over it, a
        pause) tells little."""
        played, playedAt = self.samples(self.played)
        heard, heardAt = self.samples(self.heard)
        # A coarse search on 1 kHz sums, then the full rate around its best.
        factor = 16
        coarsePlayed, coarseHeard = decimated(played, factor), decimated(heard, factor)
        n = int(window * km.RATE)
        track = []
        t = 0.0
        while t + window <= self.meeting.seconds:
            if not (inside(t) and inside(t + window)):
                t += hop
                continue
            p = int(round((self.startAt + t - playedAt) * km.RATE))
            reference = coarsePlayed[p // factor: (p + n) // factor]
            quiet = sum(map(abs, reference)) < 100 * factor * max(1, len(reference))
            if p < 0 or p + n > len(played) or quiet:
                t += hop
                continue
            expected = int(round((self.startAt + t + self.echo.delay - heardAt) * km.RATE)) // factor
            coarse = bestLag(reference, coarseHeard, expected, int(0.3 * km.RATE / factor))
            if coarse is not None:
                start = (expected + coarse[0]) * factor
                fine = bestLag(played[p: p + n], heard, start, 2 * factor)
                if fine is not None:
                    q = start + fine[0]
                    track.append((t, (heardAt + q / km.RATE) - (playedAt + p / km.RATE), fine[1]))
            t += hop
        return track

    @staticmethod
    def samples(recorder):
        """(samples, monotonic time of the first) of a recording."""
        pcm, anchor = recorder.recording()
        return array.array("h", pcm), anchor

    def heardLevels(self, recorder=None):
        """(monotonic time heard, level) of each 20 ms of what the microphone heard (or what
        another recorder did)."""
        pcm, anchor = (recorder or self.heard).recording()
        levels = km.frameLevels(pcm)
        return [(anchor + 0.02 * i, v) for i, v in enumerate(levels)]

    def alignment(self):
        """The shift (seconds) that best lines the envelope up with what the microphone heard,
        from the user's own speech, which the canceller leaves in place."""
        heard = dict((round(at / 0.02), v) for at, v in self.heardLevels())
        mic = self.micLevels()
        best, bestScore = 0.0, -math.inf
        for step in range(-10, 11):
            pairs = [(heard.get(round(at / 0.02) + step), v) for at, v in mic]
            pairs = [(a, b) for a, b in pairs if a is not None]
            if len(pairs) < 50:
                continue
            score = -statistics.fmean(abs(a - b) for a, b in pairs)
            if score > bestScore:
                best, bestScore = step * 0.02, score
        return best

    def windowGains(self, pairs, floor=2.0):
        """(heard - envelope) in dB over 100 ms windows of (heard, envelope) level pairs, for the
        windows heard within `floor` nepers of the loudest."""
        if not pairs:
            return []
        peak = max(h for h, _ in pairs)
        gains = []
        for i in range(0, len(pairs) - 4, 5):
            window = pairs[i: i + 5]
            heard = 0.5 * math.log(statistics.fmean(math.exp(2 * h) for h, _ in window))
            out = 0.5 * math.log(statistics.fmean(math.exp(2 * v) for _, v in window))
            if heard > peak - floor:
                gains.append((heard - out) * NEPER_DB)
        return gains

    def pairedLevels(self, inside):
        """(heard level, envelope level) of every 20 ms at meeting times for which inside(t)."""
        heard = dict((round((at - self.lag) / 0.02), v) for at, v in self.heardLevels())
        pairs = []
        for at, v in self.micLevels():
            h = heard.get(round(at / 0.02))
            if h is not None and inside(at - self.startAt):
                pairs.append((h, v))
        return pairs

    def othersOnly(self, margin=0.0):
        """inside(t) for the others' turns (their echo included) that the user does not speak over."""
        spans = [(s + self.echo.delay - margin, e + self.echo.delay + 0.3 + margin)
                 for _, s, e in self.meeting.turnsOf("others")]
        mine = self.meeting.turnsOf("Me")
        spans = [(s, e) for s, e in spans if not any(ms < e and me > s for _, ms, me in mine)]
        return lambda t: any(s <= t <= e for s, e in spans)

    def erle(self, after=2.0):
        """Echo return loss enhancement in dB: the median over 100 ms windows of the others-only
        turns, past the envelope's first `after` seconds, where the echo is speech."""
        firstHeard = min((at for at, _ in self.micLevels()), default=0) - self.startAt
        inside = self.othersOnly()
        gains = self.windowGains(self.pairedLevels(lambda t: t >= firstHeard + after and inside(t)))
        return statistics.median(gains) if gains else None

    def finals(self, speaker, inside):
        """Words of the speaker's final segments whose middle lies at meeting times inside(t)."""
        out = []
        for _, e in self.t.segments(speaker, final=True):
            middle = self.t.spawnedAt + (e["start"] + e["end"]) / 2 - self.startAt
            if inside(middle):
                out += words(e["text"])
        return out

    def phantoms(self, margin=0.5):
        """The "Me" finals that lie wholly outside the user's turns (by more than `margin` s):
        words the user never said, while only the others spoke or nobody did."""
        mine = [(self.startAt + s, self.startAt + e) for _, s, e in self.meeting.turnsOf("Me")]
        out = []
        for _, e in self.t.segments("Me", final=True):
            start, end = self.t.spawnedAt + e["start"], self.t.spawnedAt + e["end"]
            if not any(start < te + margin and end > ts - margin for ts, te in mine):
                out.append((round(start - self.startAt, 2), e["text"]))
        return out

    def leak(self, within=lambda t: True):
        """Share of the others' final words, in their own turns at meeting times within(t), also in
        "Me" finals then."""
        turns = self.othersOnly(margin=0.5)
        inside = lambda t: turns(t) and within(t)  # noqa: E731
        theirs = self.finals("others", inside)
        mine = self.finals("Me", inside)
        if not theirs:
            return None
        leaked = 0
        for word in theirs:
            if word in mine:
                mine.remove(word)
                leaked += 1
        return leaked / len(theirs)

    def wer(self, doubleTalk):
        """"Me" word error rate over the user's turns spoken alone, or over those spoken while
        the others speak."""
        others = self.meeting.turnsOf("others")
        errors = total = 0
        for clip, start, end in self.meeting.turnsOf("Me"):
            if any(s < end and e > start for _, s, e in others) != doubleTalk:
                continue
            reference = words(clip.words)
            hypothesis = self.finals("Me", lambda t, s=start, e=end: s - 0.3 <= t <= e + 0.5)
            errors += editDistance(reference, hypothesis)
            total += len(reference)
        return errors / total if total else None


class FarStalledRun:
    """The user's turns spoken while the system audio is stalled: its stream stays open but sends
    nothing (a proxy holds what the server sends on the monitor's connection, as a stuck device or
    a frozen sink would), the microphone working all along. The others play before the stall, so
    that the canceller has a live far end when it begins. `latencies` are the user's finals' delays:
    from the end of their last word, as heard, to their arrival."""

    TURNS = ["goforward", "cards/001", "something", "cards/002", "cards/003", "cards/004", "cards/005"]
    MARKER = b"kv_speakers.monitor"

    def __init__(self, binary, env=None, turns=TURNS, gap=1.2):
        self.clips = [userClip(name) for name in turns]
        track = km.silence(0.3) + b"".join(clip.pcm + km.silence(gap) for clip in self.clips)
        with km.PrivateServer() as server, km.Proxy(server, marker=self.MARKER) as proxy:
            with km.Transcriber(binary, proxy, env=env) as t:
                if t.waitForStatus("listening", 30) is None:
                    raise AssertionError("no listening: %r" % (t.events,))
                others = km.Player(server, server.SPEAKERS, km.othersClip(km.LIBRIVOX_IDS[1]).pcm)
                time.sleep(2.0)
                others.stop()
                proxy.hold()
                self.heldAt = time.monotonic()
                player = km.Player(server, server.MIC_FEED, track)
                player.wait(len(track) / km.BYTES_PER_SECOND + 10)
                player.stop()
                # The last turn's final, however far behind a starved decoder runs.
                t.waitFor(lambda e: e.get("type") == "segment" and e.get("final") and e.get("speaker") == "Me"
                          and t.spawnedAt + e["end"] > time.monotonic() - gap - 1.0, 20)
                time.sleep(1.0)
                self.releasedAt = time.monotonic()
                proxy.release()
                t.send("stop\n")
                self.code = t.finish(20)
        self.t = t

    def latencies(self):
        """Seconds from the end of each "Me" final's last word to its arrival, over the stall."""
        return [at - (self.t.spawnedAt + e["end"]) for at, e in self.t.segments("Me", final=True)
                if self.heldAt < self.t.spawnedAt + e["start"] and at < self.releasedAt]


def decimated(samples, factor):
    """Sums of `factor` samples at a time: a crude low-pass, enough to find a delay coarsely."""
    return [sum(samples[i: i + factor]) for i in range(0, len(samples) - factor + 1, factor)]


def bestLag(reference, signal, start, reach):
    """(lag, normalised correlation) of the lag within `reach` of `start` at which `signal` best
    matches `reference`; None if none fits inside the signal."""
    n = len(reference)
    energy = math.sqrt(sum(map(operator.mul, reference, reference))) or 1.0
    best = None
    for lag in range(-reach, reach + 1):
        at = start + lag
        if at < 0 or at + n > len(signal):
            continue
        piece = signal[at: at + n]
        score = sum(map(operator.mul, reference, piece)) / (
            energy * (math.sqrt(sum(map(operator.mul, piece, piece))) or 1.0))
        if best is None or score > best[1]:
            best = (lag, score)
    return best


def processCpu(pid):
    """User and system CPU seconds a running process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def editDistance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[-1]
