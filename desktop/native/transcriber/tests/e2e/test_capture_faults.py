#!/usr/bin/env python3
"""End-to-end tests of the transcriber when its audio stops flowing without the server going away:
a server frozen mid-turn, a device suspended, a machine that sleeps (server and transcriber stopped
together), the memory an outage costs, and a stop request on a busy machine.

The sleep lasts 20 s here; `KV_SLEEP_SECONDS=60 test_capture_faults.py BINARY MachineSleep` runs
it for a minute, as bench/run-capture-faults does.

Usage: test_capture_faults.py BINARY [unittest arguments, e.g. ServerStall]
"""

import os
import re
import signal
import sys
import tempfile
import time
import unittest

import kvmeeting as km

BINARY = None
ME = km.meClip("goforward")
OTHERS = km.othersClip(km.LIBRIVOX_IDS[1])
ME_AFTER = km.meClip("something")
OTHERS_AFTER = km.othersClip(km.LIBRIVOX_IDS[4])
# Onsets after a fault may move from where they were before it by at most this much: well under
# the seconds a fault lasts, above the 20 ms frames and one buffer of jitter.
TOLERANCE = 0.15
CHANNELS = (("mic", "Me", "MIC_FEED"), ("far", "others", "SPEAKERS"))
DEGRADED = {"Me": "no-microphone", "others": "no-system-audio"}


def words(text):
    return set(re.findall(r"[a-z']+", text.lower()))


def dumpOnset(t, pcm, after, level):
    """km.onsetAfter in the audio dump, placed on the timeline by the dump's startOffset."""
    start = t.of("status", status="audio-dump")[0][1]["startOffset"]
    for i, v in enumerate(km.frameLevels(pcm)):
        at = t.spawnedAt + start + 0.02 * i
        if at > after and v > level:
            return at
    return None


class Turn:
    """One clip per channel played at once, with a recorder on each sink's monitor: where each
    onset was heard, to compare later with where the envelopes and the dump put it."""

    def __init__(self, server, me, others):
        self.clips = {"Me": me, "others": others}
        recorders = {ch: km.Recorder(server, getattr(server, sink)) for ch, _, sink in CHANNELS}
        time.sleep(0.3)
        self.startAt = time.monotonic() + 0.3
        players = [km.Player(server, getattr(server, sink), self.clips[speaker].pcm + km.silence(1.0), self.startAt)
                   for _, speaker, sink in CHANNELS]
        for p in players:
            p.wait(30)
        time.sleep(0.5)
        self.heard, self.levels = {}, {}
        for channel, speaker, _ in CHANNELS:
            recorders[channel].stop()
            # Meter and recorder measure the same ln RMS per 20 ms, so one level finds the same
            # onset in both; the recording's own clock keeps a starved reader out of it.
            self.levels[channel] = km.speechOnset(self.clips[speaker])[1]
            self.heard[channel] = recorders[channel].onsetAt(self.startAt - 0.5, self.levels[channel])

    def offsets(self, t, dump):
        """Per channel, how far the envelope's onset lies from the heard one; "dump" likewise."""
        found = {ch: km.onsetAfter(t, ch, self.startAt - 0.5, self.levels[ch]) for ch, _, _ in CHANNELS}
        found["dump"] = dumpOnset(t, dump, self.startAt - 0.5, self.levels["far"])
        heard = dict(self.heard, dump=self.heard["far"])
        if None in found.values() or None in heard.values():
            raise AssertionError(f"an onset is missing: found {found}, heard {heard}")
        return {k: found[k] - heard[k] for k in found}


class FaultRun:
    """A run with a dump: a turn before the fault, the fault, a turn after it; the onsets of both
    turns, on the envelopes and in the dump, must lie as far from where they were heard."""

    def runAround(self, fault):
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp, km.PrivateServer() as server:
            path = os.path.join(tmp, "far.pcm")
            with km.Transcriber(BINARY, server, ["--audio-dump", path]) as t:
                self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
                before = Turn(server, ME, OTHERS)
                window = fault(server, t)
                for speaker in ("Me", "others"):
                    self.assertIsNotNone(t.waitFor(lambda e, s=speaker: e.get("status") == "capture-resumed"
                                                   and e.get("channel") == s, 20), t.events)
                after = Turn(server, ME_AFTER, OTHERS_AFTER)
                t.send("stop\n")
                self.assertEqual(t.finish(), 0)
                self.assertEqual((t.stderr, t.badLines), (b"", []))
            with open(path, "rb") as f:
                dump = f.read()
        offsets = before.offsets(t, dump), after.offsets(t, dump)
        print(f"onset offsets before and after: {offsets}", file=sys.stderr)
        for channel in offsets[0]:
            with self.subTest(channel=channel):
                self.assertAlmostEqual(offsets[1][channel], offsets[0][channel], delta=TOLERANCE)
        self.after = after
        return t, window

    def assertOneGap(self, t, window, words):
        """One interruption per channel inside the fault's window, naming `words`; one resumption
        after it, whose gap covers the window."""
        stoppedAt, resumedAt = window
        for speaker in ("Me", "others"):
            with self.subTest(speaker=speaker):
                errors = [(at, e) for at, e in t.of("error") if e.get("channel") == speaker]
                self.assertEqual(len(errors), 1, errors)
                at, error = errors[0]
                self.assertTrue(error["error"].startswith("capture-interrupted: "), error)
                self.assertIn(words, error["error"])
                self.assertEqual((error["degraded"], error["fatal"]), (DEGRADED[speaker], False))
                self.assertGreater(at, stoppedAt)
                resumed = t.of("status", status="capture-resumed", channel=speaker)
                self.assertEqual(len(resumed), 1, resumed)
                self.assertGreater(resumed[0][0], resumedAt)
                # The audio timeline went on through the window: the silence stands for all of it.
                self.assertGreater(resumed[0][1]["gap"], resumedAt - stoppedAt - TOLERANCE)


class ServerStall(FaultRun, unittest.TestCase):
    STALL = 10.0

    def test_a_frozen_server_is_an_interruption_and_what_was_heard_is_finalised(self):
        def freeze(server, t):
            players = [km.Player(server, server.MIC_FEED, ME.pcm), km.Player(server, server.SPEAKERS, OTHERS.pcm)]
            # Mid-turn: both speakers have said something, neither has finished.
            time.sleep(min(ME.seconds, OTHERS.seconds) * 0.6)
            server.signal(signal.SIGSTOP)
            stoppedAt = time.monotonic()
            self.finalsDuringStall = {}
            try:
                for speaker in ("Me", "others"):
                    t.waitFor(lambda e, s=speaker: e.get("type") == "segment" and e.get("final")
                              and e.get("speaker") == s and t.of("error", channel=s), self.STALL)
                time.sleep(max(0.0, stoppedAt + self.STALL - time.monotonic()))
                self.finalsDuringStall = {s: [e for at, e in t.segments(s, final=True) if at > stoppedAt]
                                          for s in ("Me", "others")}
            finally:
                resumedAt = time.monotonic()
                server.signal(signal.SIGCONT)
            for p in players:
                p.stop()
            return stoppedAt, resumedAt

        t, window = self.runAround(freeze)
        self.assertOneGap(t, window, "no audio")
        for speaker, finals in self.finalsDuringStall.items():
            # The words heard before the freeze are final while the server is still frozen.
            self.assertTrue(finals, (speaker, t.events))


def sharedResident(pid):
    """Bytes of shared memory the process has resident (the audio server's pool among them)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("RssShmem:"):
                return int(line.split()[1]) * 1024
    return 0


class MachineSleep(FaultRun, unittest.TestCase):
    # The suite sleeps 20 s; bench/run-capture-faults sleeps 60 s.
    SLEEP = float(os.environ.get("KV_SLEEP_SECONDS", "20"))

    def test_server_and_transcriber_stopped_together_resume_on_the_clock_and_keep_what_follows(self):
        memory = {}

        def sleep(server, t):
            time.sleep(1.0)
            memory["before"] = sharedResident(t.proc.pid)
            os.kill(t.proc.pid, signal.SIGSTOP)
            server.signal(signal.SIGSTOP)
            stoppedAt = time.monotonic()
            time.sleep(self.SLEEP)
            resumedAt = time.monotonic()
            server.signal(signal.SIGCONT)
            os.kill(t.proc.pid, signal.SIGCONT)
            # The user speaks as the machine wakes, while the sleep's silence is still handed on.
            players = [km.Player(server, getattr(server, sink), clip.pcm + km.silence(1.0), resumedAt + 0.3)
                       for clip, sink in ((ME, "MIC_FEED"), (OTHERS, "SPEAKERS"))]
            for p in players:
                p.wait(60)
            # The least over a few seconds: on a busy machine the channels may still hold audio
            # queued for their decoders.
            samples = []
            for _ in range(15):
                time.sleep(0.2)
                samples.append(sharedResident(t.proc.pid))
            memory["after"] = min(samples)
            return stoppedAt, resumedAt

        # The turn after the sleep starts once both channels resumed: its onsets must be on time
        # (above) and its words there.
        t, (stoppedAt, resumedAt) = self.runAround(sleep)
        self.assertOneGap(t, (stoppedAt, resumedAt), "no audio")
        for speaker, clip in (("Me", ME), ("others", OTHERS)):
            said = " ".join(e["text"] for _, e in t.segments(speaker, final=True)
                            if resumedAt - 0.5 < e["start"] + t.spawnedAt < self.after.startAt - 0.5)
            print(f"{speaker} on waking: {said!r}", file=sys.stderr)
            expected = words(clip.words)
            self.assertGreaterEqual(len(words(said) & expected), len(expected) / 2, (speaker, said))
        for speaker, clip in self.after.clips.items():
            said = " ".join(e["text"] for _, e in t.segments(speaker, final=True)
                            if e["start"] + t.spawnedAt > self.after.startAt - 0.5)
            print(f"{speaker} after the sleep: {said!r}", file=sys.stderr)
            # Heard whole, most of the words come out; a clip cut short loses its first ones.
            expected = words(clip.words)
            self.assertGreaterEqual(len(words(said) & expected), len(expected) / 2, (speaker, said))
        # The sleep's audio as the capture holds it (48 kHz float and 44.1 kHz 16-bit) went through
        # once; the pages of the server's memory pool it came in must not stay counted as ours
        # (they did: about as much as that audio, growing for half a minute). The whole resident
        # memory is bench/run-capture-faults' figure.
        audio = self.SLEEP * (48000 * 4 + 44100 * 2)
        added = memory["after"] - memory["before"]
        print(f"shared resident memory after the sleep: +{added / 1e6:.2f} MB", file=sys.stderr)
        self.assertLess(added, audio / 4)
        # No stale audio: what the envelopes show for the sleep is the silence that fills it.
        for channel, _, _ in CHANNELS:
            during = [v for _, e in t.of("env", channel=channel) for i, v in enumerate(e["e"])
                      if stoppedAt + 0.5 < t.spawnedAt + e["t0"] + 0.02 * i < resumedAt]
            self.assertGreater(len(during), self.SLEEP * 40, channel)
            self.assertEqual(set(during), {min(during)}, channel)


def firstFinalOffset(t, speaker, heard):
    """How far the first final segment of `speaker` from a second before `heard` (a monotonic
    onset) starts from it; None without one."""
    starts = [t.spawnedAt + e["start"] for _, e in t.segments(speaker, final=True)
              if t.spawnedAt + e["start"] >= heard - 1.0]
    return min(starts) - heard if starts else None


class SuspendedDevice(unittest.TestCase):
    """A device suspended mid-meeting (pactl, as a desktop does to an idle one) and resumed: the
    time it sent nothing is silence on its timeline, so the words after it start where they were
    heard; a suspension beyond the stall bound is an interruption, one shorter goes unreported."""

    # (device, seconds suspended, interrupts): below and beyond the stall bound (2 s).
    CASES = (("sink", 1.0, False), ("source", 1.0, False), ("sink", 5.0, True), ("source", 5.0, True))

    def test_a_suspended_device_keeps_the_segments_after_it_on_the_clock(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
            before = Turn(server, ME, OTHERS)
            turns = []
            for device, seconds, _ in self.CASES:
                name = server.SPEAKERS if device == "sink" else server.MIC
                server.pactl(f"suspend-{device}", name, "1")
                suspendedAt = time.monotonic()
                time.sleep(seconds)
                server.pactl(f"suspend-{device}", name, "0")
                turns.append((suspendedAt, time.monotonic(), Turn(server, ME, OTHERS)))
            t.send("stop\n")
            self.assertEqual(t.finish(), 0)
            self.assertEqual((t.stderr, t.badLines), (b"", []))
        # The same clips before the suspensions give the decoder's own distance from the heard
        # onset; after each, a segment may lie from it by 0.1 s more, and by the 20 ms frame each
        # of the two heard onsets was found in.
        tolerance = 0.1 + 2 * 0.02
        speakerOf = {"sink": "others", "source": "Me"}
        for (device, seconds, interrupts), (suspendedAt, resumedAt, turn) in zip(self.CASES, turns):
            for channel, speaker, _ in CHANNELS:
                with self.subTest(device=device, seconds=seconds, speaker=speaker):
                    baseline = firstFinalOffset(t, speaker, before.heard[channel])
                    offset = firstFinalOffset(t, speaker, turn.heard[channel])
                    self.assertIsNotNone(baseline, t.segments(speaker, final=True))
                    self.assertIsNotNone(offset, t.segments(speaker, final=True))
                    self.assertAlmostEqual(offset, baseline, delta=tolerance)
            with self.subTest(device=device, seconds=seconds):
                speaker = speakerOf[device]
                errors = [at for at, e in t.of("error", channel=speaker) if suspendedAt <= at <= resumedAt]
                resumed = [(at, e) for at, e in t.of("status", status="capture-resumed", channel=speaker)
                           if suspendedAt <= at <= turn.startAt]
                if interrupts:
                    # Reported while it lasts, then resumed with a gap that covers it.
                    self.assertEqual(len(errors), 1, t.of("error"))
                    self.assertEqual(len(resumed), 1, resumed)
                    self.assertGreater(resumed[0][1]["gap"], resumedAt - suspendedAt - TOLERANCE)
                else:
                    self.assertEqual((errors, resumed), ([], []))
        self.assertEqual(len(t.of("error")), 2, t.of("error"))
        for _, e in t.of("error"):
            self.assertIn("suspended", e["error"])


class OutageMemory(unittest.TestCase):
    OUTAGE = 30.0

    def test_an_outage_costs_memory_independent_of_its_length(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
            time.sleep(2.0)
            before = km.rss(t.proc.pid)
            server.kill()
            time.sleep(self.OUTAGE)
            server.restart()
            for speaker in ("Me", "others"):
                self.assertIsNotNone(t.waitFor(lambda e, s=speaker: e.get("status") == "capture-resumed"
                                               and e.get("channel") == s, 20), t.events)
            peak = before
            for _ in range(15):
                peak = max(peak, km.rss(t.proc.pid))
                time.sleep(0.2)
            t.send("stop\n")
            self.assertEqual(t.finish(), 0)
        # What the outage stands for, as every stage holds it: system audio as 48 kHz float, the
        # microphone as 44.1 kHz 16-bit, both channels as 16 kHz float. Delivered at once it all
        # sat in queues; delivered as time passes, next to none of it does.
        audio = self.OUTAGE * (48000 * 4 + 44100 * 2 + 2 * 16000 * 4)
        print(f"outage of {self.OUTAGE} s: resident memory +{(peak - before) / 1e6:.2f} MB "
              f"(the outage's audio {audio / 1e6:.1f} MB)", file=sys.stderr)
        self.assertLess(peak - before, audio / 5)
        gaps = [e["gap"] for _, e in t.of("status", status="capture-resumed")]
        self.assertEqual(len(gaps), 2)
        for gap in gaps:
            self.assertGreater(gap, self.OUTAGE)


class StopUnderLoad(unittest.TestCase):
    def test_a_stop_mid_turn_on_a_busy_machine_ends_the_run_in_order(self):
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp, km.PrivateServer() as server:
            path = os.path.join(tmp, "far.pcm")
            with km.Transcriber(BINARY, server, ["--audio-dump", path]) as t, km.Load():
                self.assertIsNotNone(t.waitForStatus("listening", 60), t.events)
                players = [km.Player(server, server.MIC_FEED, ME_AFTER.pcm + ME.pcm),
                           km.Player(server, server.SPEAKERS, OTHERS.pcm + OTHERS_AFTER.pcm)]
                # Mid-turn, once the others' words have begun to come.
                t.waitFor(lambda e: e.get("type") == "segment" and e.get("speaker") == "others", 30)
                t.send("stop\n")
                code = t.finish(60)
                for p in players:
                    p.stop()
            with open(path, "rb") as f:
                dump = f.read()
        self.assertEqual(code, 0)
        self.assertEqual((t.stderr, t.badLines), (b"", []))
        said = [e.get("status") or e["type"] for _, e in t.events if e["type"] in ("status", "segment", "error")]
        # Whatever the decoders finished in time comes before "audio-dump" and "stopped", and
        # nothing but envelope lines after them.
        self.assertEqual(said[-2:], ["audio-dump", "stopped"], said)
        self.assertEqual(said.count("stopped"), 1)
        self.assertNotIn("error", said)
        self.assertTrue(t.segments("others"), said)
        # The dump holds what the far meter saw: 0.02 s per value, its last batch may be lost.
        far = 0.02 * sum(len(e["e"]) for _, e in t.of("env", channel="far"))
        self.assertEqual(len(dump) % 2, 0)
        self.assertAlmostEqual(len(dump) / km.BYTES_PER_SECOND, far, delta=0.6)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
