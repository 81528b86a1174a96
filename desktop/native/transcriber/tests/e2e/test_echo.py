#!/usr/bin/env python3
"""End-to-end tests of the loudspeaker echo canceller: a private server whose microphone hears
the user plus the system audio played back attenuated and delayed, as a laptop without a headset
does.

Usage: test_echo.py BINARY [unittest arguments, e.g. EchoCancelled]
"""

import os
import statistics
import sys
import unittest

import kvecho as ke
import kvmeeting as km

BINARY = None
# An envelope value at or below this is digital silence (ln of sqrt(1e-8) is -9.21).
SILENCE_LEVEL = -9.2


def shortMeeting(gap=1.5):
    """The user, one of the others' turns, the user again: about 14 s."""
    me = [km.meClip("goforward"), km.meClip("something")]
    return km.Meeting([me[0], km.othersClip(km.LIBRIVOX_IDS[4]), me[1]], gap=gap, lead=1.0, tail=2.0)


class EchoCase(unittest.TestCase):
    def assertRan(self, run):
        self.assertEqual(run.code, 0)
        self.assertEqual(run.t.stderr, b"")
        self.assertTrue(run.micLevels(), "no mic envelope")

    def assertUntouched(self, run, inside, label):
        """The envelope carries what the microphone heard: on speech, within 1.5 dB in 100 ms
        windows (the meter and the recording resample apart)."""
        gains = run.windowGains(run.pairedLevels(inside))
        self.assertGreater(len(gains), 10, label)
        self.assertLess(abs(statistics.median(gains)), 1.5, (label, gains))

    def assumeRigInStep(self, run, inside):
        """Skips a run in which the microphone heard the loudspeakers far from the rig's delay:
        such an echo tells nothing of the canceller. The rig plays both from one connection,
        started together, so this guards against a broken rig, not a starved machine."""
        delay = run.echoDelay(inside)
        if delay is None or abs(delay - run.echo.delay) > 0.1:
            self.skipTest(f"the rig's players drifted apart: echo {delay} s behind, not {run.echo.delay}")

    def assertUserHeard(self, run):
        # The user's own words survive: most of each turn spoken alone.
        self.assertLess(run.wer(doubleTalk=False), 0.5, [e["text"] for _, e in run.t.segments("Me", final=True)])


class EchoCancelled(EchoCase):
    """Echo on the microphone, both channels captured: the others' turns are attenuated on the
    "mic" envelope and their words stay out of "Me"."""

    def test_echo_attenuated_and_not_transcribed_as_me(self):
        meeting = ke.echoMeeting()
        run = ke.EchoRun(BINARY, meeting, km.Echo())
        self.assertRan(run)
        self.assumeRigInStep(run, lambda t: any(s <= t <= e for _, s, e in meeting.turnsOf("others")))
        # The goal is 20 dB on a quiet machine (bench/run-echo); a starved one adapts later.
        erle = run.erle()
        self.assertIsNotNone(erle)
        self.assertGreater(erle, 12.0)
        leak = run.leak()
        self.assertIsNotNone(leak, "no final words of the others")
        self.assertLessEqual(leak, 0.10, [e["text"] for _, e in run.t.segments("Me", final=True)])
        self.assertUserHeard(run)


def doubleTalkTurns(meeting):
    """(clip, start, end) of the user's turns spoken over the others."""
    others = meeting.turnsOf("others")
    return [(clip, start, end) for clip, start, end in meeting.turnsOf("Me")
            if any(s < end and e > start for _, s, e in others)]


def wordsKept(run, turns):
    """(the user's words of `turns` found in "Me" finals over them, the words said)."""
    found = total = 0
    for clip, start, end in turns:
        heard = run.finals("Me", lambda t, s=start, e=end: s - 0.3 <= t <= e + 0.5)
        reference = ke.words(clip.words)
        found += sum(1 for w in reference if w in heard)
        total += len(reference)
    return found, total


class HeadsetCase(EchoCase):
    def assertKept(self, run, turns):
        """Each turn spoken over the others reaches the envelope as the microphone heard it, and
        "Me" has most of their words (the decoder alone misses some: bench/run-echo, no echo).
        The envelope and the recording line up to 20 ms only, so a window on an onset or an
        offset may be a few dB off either way (each a word's edge: up to a third of a short turn's
        windows); suppression takes tens of dB out of many windows and moves the median."""
        for clip, start, end in turns:
            inside = lambda t, s=start, e=end: s <= t <= e  # noqa: E731
            gains = run.windowGains(run.pairedLevels(inside))
            self.assertGreaterEqual(len(gains), 3, clip.name)  # a short clip has few loud windows
            self.assertLess(abs(statistics.median(gains)), 1.0, (clip.name, gains))
            self.assertLess(max(abs(g) for g in gains), 10.0, (clip.name, gains))
            self.assertLessEqual(sum(abs(g) > 3.0 for g in gains), len(gains) / 3, (clip.name, gains))
        found, total = wordsKept(run, turns)
        texts = [e["text"] for _, e in run.t.segments("Me", final=True)]
        self.assertGreaterEqual(found, total / 2, texts)


class HeadsetDoubleTalk(HeadsetCase):
    """A headset: the microphone hears the user alone while the user speaks over the others. No
    echo is found, so the user's words pass untouched with the canceller on by default."""

    def test_words_spoken_over_the_others_are_kept(self):
        meeting = ke.doubleTalkMeeting("tuning")
        run = ke.EchoRun(BINARY, meeting, km.Echo(gain=0.0))
        self.assertRan(run)
        self.assertKept(run, doubleTalkTurns(meeting))


class HeadsetPulledOut(HeadsetCase):
    """A headset pulled out just before one of the others' turns and plugged back just before the
    next: the echo is cancelled a few seconds into the turn, and once the headset is back the user
    speaking over the others passes untouched again."""

    def test_echo_cancelled_while_heard_and_left_alone_after(self):
        meeting, (pulledOut, pluggedIn) = ke.headsetMeeting()
        run = ke.EchoRun(BINARY, meeting, ke.PartEcho(pulledOut, pluggedIn))
        self.assertRan(run)
        first, last = doubleTalkTurns(meeting)
        self.assertKept(run, [first])
        _, start, end = meeting.turnsOf("others")[1]
        self.assumeRigInStep(run, lambda t: start <= t <= end)
        # The others alone on the loudspeaker: attenuated from 3 s after it starts to be heard.
        heard = lambda t: pulledOut + 3.0 <= t <= end + run.echo.delay  # noqa: E731
        gains = run.windowGains(run.pairedLevels(heard))
        self.assertGreater(len(gains), 10)
        self.assertGreater(statistics.median(gains), 12.0, gains)
        # Over the same stretch: while the filter adapts, the first seconds may still leak.
        leak = run.leak(heard)
        self.assertIsNotNone(leak, "no final words of the others")
        self.assertLessEqual(leak, 0.10, [e["text"] for _, e in run.t.segments("Me", final=True)])
        # The user's turn spoken over the others after the headset is back starts 3.9 s into
        # their turn; by then no echo is found.
        self.assertGreater(last[1], pluggedIn + 3.0)
        self.assertKept(run, [last])


class LoudspeakerDoubleTalk(EchoCase):
    """Loudspeakers, the user speaking over the middle of each of the others' turns (the tuning
    set): the others' words stay out of "Me", over their turns alone and under the user's voice
    alike, and the user's words over their later turns are mostly kept. With the canceller off
    most of the others' words are in "Me" (bench/run-echo-grid: 68 % or more); through the
    binary beside another case on two processors AEC3 lets 0 to 3 % through in most runs, hence
    a quarter as the bound (on two processors shared with far more work it lost the echo of the
    later turns while the system audio waited for its decoder: docs/2026-12-17-echo-double-talk.md,
    "The echo rig held still"). The user's words over the first turn are not counted: the filter has
    heard the others for a second or two then, and offline too keeps none of them. Over the later
    turns it keeps 9 of the 10 offline. Through the binary, three runs side by side on two
    processors kept a median of 9 of the 10 over 87 runs, but 3 of them kept under half: each
    turn is decoded whole or garbled whole, and the second and third still tip either way now
    and then. Hence a quarter as the bound, which none of the 87 fell under
    (docs/2026-12-18-echo-stream-alignment.md, "The margin, and how the two streams line up")."""

    def test_others_kept_out_while_the_user_talks_over_them(self):
        meeting = ke.doubleTalkMeeting("tuning")
        run = ke.EchoRun(BINARY, meeting, km.Echo())
        self.assertRan(run)
        others = meeting.turnsOf("others")
        # The delay is judged where the others speak alone: the user's voice blurs it.
        mine = meeting.turnsOf("Me")
        self.assumeRigInStep(run, lambda t: any(s <= t <= e for _, s, e in others)
                             and not any(s - 0.2 <= t <= e + 0.2 for _, s, e in mine))
        texts = [e["text"] for _, e in run.t.segments("Me", final=True)]
        said = {w for clip, _, _ in doubleTalkTurns(meeting) for w in ke.words(clip.words)}
        # The others' words, over the whole of their turns, that "Me" has too and the user did not say.
        inside = lambda t: any(s - 0.5 <= t <= e + run.echo.delay + 0.5 for _, s, e in others)  # noqa: E731
        theirs = [w for w in run.finals("others", inside) if w not in said]
        self.assertGreater(len(theirs), 10, "the others' words were not transcribed")
        heard = [w for w in run.finals("Me", inside) if w not in said]
        leaked = 0
        for word in theirs:
            if word in heard:
                heard.remove(word)
                leaked += 1
        self.assertLessEqual(leaked, 0.25 * len(theirs), texts)
        found, total = wordsKept(run, doubleTalkTurns(meeting)[1:])
        self.assertGreaterEqual(found, total / 4, texts)


class MicOnlyPassThrough(EchoCase):
    """--mic-only: no reference, so the microphone reaches the meter as captured, echo and all."""

    def test_microphone_reaches_the_meter_unchanged(self):
        run = ke.EchoRun(BINARY, shortMeeting(), km.Echo(), args=["--mic-only"])
        self.assertRan(run)
        self.assertUntouched(run, lambda t: True, "whole run")
        self.assertFalse(run.t.segments("others"))


class DisabledPassThrough(EchoCase):
    """KV_ECHO_CANCEL=0 with both channels captured: the microphone is left alone."""

    def test_microphone_reaches_the_meter_unchanged(self):
        run = ke.EchoRun(BINARY, shortMeeting(), km.Echo(), env={"KV_ECHO_CANCEL": "0"})
        self.assertRan(run)
        self.assertUntouched(run, lambda t: True, "whole run")
        self.assertTrue(run.t.segments("others", final=True))


class SystemAudioStops(EchoCase):
    """The system audio stops delivering mid-run (its sink suspended): "Me" keeps flowing, and
    once the reference is gone the microphone passes through unchanged."""

    def test_me_keeps_flowing_after_the_reference_stops(self):
        meeting = shortMeeting(gap=3.0)
        _, _, othersEnd = meeting.turnsOf("others")[0]
        stopAt = othersEnd + 1.2
        run = ke.EchoRun(BINARY, meeting, km.Echo(),
                         actions=[(stopAt, lambda server: server.pactl("suspend-sink", server.SPEAKERS, "1"))])
        self.assertRan(run)
        stoppedAt = run.done[0]
        clip, start, end = meeting.turnsOf("Me")[-1]
        # The envelope runs on to the end of the last turn, at its true level.
        self.assertGreater(max(at for at, _ in run.micLevels()), run.startAt + end)
        self.assertUntouched(run, lambda t: start <= t <= end, "last turn")
        late = [e["text"] for at, e in run.t.segments("Me", final=True) if at > stoppedAt]
        self.assertTrue(set(ke.words(" ".join(late))) & set(ke.words(clip.words)), late)
        # A suspended sink keeps its time: from then on its capture hands on digital silence only.
        far = [(run.t.spawnedAt + e["t0"] + 0.02 * i, v) for _, e in run.t.of("env", channel="far")
               for i, v in enumerate(e["e"])]
        heard = [(at, v) for at, v in far if at > stoppedAt + 1.0 and v > SILENCE_LEVEL]
        self.assertFalse(heard, "the far end was heard after its sink was suspended")


class SystemAudioStalled(unittest.TestCase):
    """The system audio's stream stalls (open, sending nothing) while the user speaks seven short
    turns: the capture reports the interruption and fills the gap with silence, which holds no
    echo to wait for. "Me" finals come as promptly as in the same run with the canceller off: the
    median delay from a final's last word to its arrival stays within the spread of the run
    without it (at most its latest)."""

    def test_me_is_not_held_by_a_stalled_far_end(self):
        runs = {name: ke.FarStalledRun(BINARY, env=env)
                for name, env in (("on", None), ("off", {"KV_ECHO_CANCEL": "0"}))}
        delays = {}
        for name, run in runs.items():
            with self.subTest(run=name):
                self.assertEqual(run.code, 0)
                self.assertEqual((run.t.stderr, run.t.badLines), (b"", []))
                stalled = [at for at, e in run.t.of("error", channel="others")
                           if e["error"].startswith("capture-interrupted: ")]
                self.assertTrue(stalled and run.heldAt < stalled[0] < run.releasedAt, run.t.of("error"))
                said = {w for clip in run.clips for w in ke.words(clip.words)}
                heard = [e["text"] for _, e in run.t.segments("Me", final=True)]
                self.assertGreaterEqual(len(set(ke.words(" ".join(heard))) & said), len(said) / 2, heard)
                delays[name] = run.latencies()
                self.assertGreaterEqual(len(delays[name]), len(run.clips) / 2, heard)
        print(f"Me final delays with the system audio stalled: {delays}", file=sys.stderr)
        self.assertLessEqual(statistics.median(delays["on"]), max(delays["off"]), delays)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
