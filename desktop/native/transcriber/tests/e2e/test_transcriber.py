#!/usr/bin/env python3
"""End-to-end tests of the transcriber binary against a private PulseAudio server.

Usage: test_transcriber.py BINARY [unittest arguments, e.g. MeetingRun]
"""

import concurrent.futures
import math
import os
import re
import signal
import sys
import tempfile
import time
import unittest

import kvmeeting as km

BINARY = None
SILENCE = 0.5 * math.log(1e-8)  # level of digital silence in "env" values


def words(text):
    return set(re.findall(r"[a-z']+", text.lower()))


class Run:
    """Helpers shared by every case: a clean run writes only JSON events and nothing on stderr."""

    def assertCleanOutput(self, t):
        self.assertEqual(t.badLines, [], "every stdout line must be one JSON event")
        self.assertEqual(t.stderr, b"", "nothing may be written to stderr")

    def assertStoppedCleanly(self, t, code):
        self.assertEqual(code, 0)
        self.assertEqual(t.events[0][1].get("status"), "locale", "the first line is the locale")
        statuses = [e["status"] for _, e in t.of("status")]
        self.assertEqual(statuses[-1], "stopped", statuses)
        self.assertEqual(statuses.count("stopped"), 1)
        self.assertEqual(statuses.count("listening"), 1)
        self.assertCleanOutput(t)


class MeetingRun(Run, unittest.TestCase):
    """One short meeting, both speakers taking turns, transcribed with a dump; each test reads a
    different aspect of the same run."""

    @classmethod
    def setUpClass(cls):
        me = [km.meClip("goforward"), km.meClip("something")]
        others = [km.othersClip(km.LIBRIVOX_IDS[1]), km.othersClip(km.LIBRIVOX_IDS[4])]
        cls.meeting = km.Meeting([me[0], others[0], me[1], others[1]], gap=1.5, lead=1.0, tail=2.5)
        cls.server = km.PrivateServer().start()
        cls.dumpDir = tempfile.TemporaryDirectory(prefix="kv-e2e-")
        cls.dumpPath = os.path.join(cls.dumpDir.name, "far.pcm")
        cls.t = km.Transcriber(BINARY, cls.server, ["--audio-dump", cls.dumpPath])
        try:
            cls.listening = cls.t.waitForStatus("listening", 20)
            if cls.listening is None:
                raise AssertionError("no listening: %r" % (cls.t.events,))
            # What each sink really played, and when: a loaded machine may play a turn late.
            cls.recorders = {"others": km.Recorder(cls.server, cls.server.SPEAKERS),
                             "Me": km.Recorder(cls.server, cls.server.MIC_FEED)}
            players, cls.startAt = km.playMeeting(cls.server, cls.meeting)
            for p in players:
                p.wait(cls.meeting.seconds + 10)
            for recorder in cls.recorders.values():
                recorder.stop()
            cls.stopAt = time.monotonic()
            cls.t.send("stop\n")
            cls.code = cls.t.finish(20)
        finally:
            cls.t.kill()
            cls.server.stop()

    @classmethod
    def tearDownClass(cls):
        cls.dumpDir.cleanup()

    def onTimeline(self, seconds):
        """An event time (seconds since the transcriber's start) on the meeting's timeline."""
        return self.t.spawnedAt + seconds - self.startAt

    def test_run_stops_cleanly_with_listening_system_true(self):
        self.assertStoppedCleanly(self.t, self.code)
        self.assertIs(self.listening.get("system"), True)
        locale = self.t.of("status", status="locale")
        self.assertEqual(len(locale), 1)
        self.assertTrue(locale[0][1].get("locale"))

    def test_each_speaker_transcribed_on_its_own_channel(self):
        # Half of each speaker's reference words, not every one: the decoder's choice between
        # near-homophones ("forward", "for") moves with the frame phase and with playback glitches
        # on a starved machine (the others' read speech: 10 to 12 of 15 words on a quiet machine,
        # 8 on a busy two-core one). A channel that lost its audio or its speaker hears next to
        # none. Words only one speaker says must never reach the other channel.
        distinct = {"Me": {"forward", "something"}, "others": {"young", "man", "might", "made"}}
        heard = {s: set().union(*[words(e["text"]) for _, e in self.t.segments(s, final=True)] or [set()])
                 for s in distinct}
        for speaker in distinct:
            with self.subTest(speaker=speaker):
                said = set().union(*[words(clip.words) for clip, _, _ in self.meeting.turnsOf(speaker)])
                self.assertGreaterEqual(len(said & heard[speaker]), 0.5 * len(said),
                                        f"heard {sorted(heard[speaker])} of {sorted(said)}")
        self.assertFalse(distinct["Me"] & heard["others"], "the user's words leaked into others")
        self.assertFalse(distinct["others"] & heard["Me"], "others' words leaked into Me")

    def test_final_segments_lie_within_their_speakers_turns(self):
        for _, e in self.t.segments(final=True):
            with self.subTest(segment=e):
                self.assertTrue(e["text"] and e["text"] == e["text"].strip())
                self.assertLessEqual(0, e["start"])
                self.assertLessEqual(e["start"], e["end"])
                if "confidence" in e:
                    self.assertTrue(0 <= e["confidence"] <= 1)
                middle = self.onTimeline((e["start"] + e["end"]) / 2)
                turns = self.meeting.turnsOf(e["speaker"])
                self.assertTrue(any(start - 1.0 <= middle <= end + 1.0 for _, start, end in turns),
                                f"{middle:.2f} s is outside every turn of {e['speaker']}")

    def test_first_final_of_each_turn_starts_at_the_speech_onset(self):
        # The onset of a turn's first word as heard, found two ways from the audio: in a recording
        # of what the sink played, and where the channel's own envelope rose. The transcript must
        # sit on the same clock as both.
        tolerance = 0.25
        for clip, start, end in self.meeting.turns:
            with self.subTest(turn=clip.name):
                channel = "mic" if clip.speaker == "Me" else "far"
                _, level = km.speechOnset(clip)
                heard = self.recorders[clip.speaker].onsetAt(self.startAt + start - 0.5, level)
                self.assertIsNotNone(heard, "the recording never heard the turn")
                heard -= self.startAt
                rise = self.envelopeOnset(channel, heard - 1.0, heard + 1.0, level)
                self.assertIsNotNone(rise, "the envelope never rose in the turn")
                starts = [self.onTimeline(e["start"]) for _, e in self.t.segments(clip.speaker, final=True)
                          if heard - 1.0 <= self.onTimeline(e["start"]) <= heard + (end - start)]
                self.assertTrue(starts, "no final segment starts in the turn")
                first = min(starts)
                self.assertLessEqual(abs(first - rise), tolerance,
                                     f"first final at {first:.3f} s, envelope rose at {rise:.3f} s")
                self.assertLessEqual(abs(first - heard), tolerance,
                                     f"first final at {first:.3f} s, heard from {heard:.3f} s")

    def test_no_segment_ends_after_it_was_written(self):
        for arrival, e in self.t.segments():
            with self.subTest(segment=e):
                written = arrival - self.t.spawnedAt  # an upper bound of its time of writing
                self.assertLessEqual(e["end"], written, f"end {e['end']:.3f} s, written by {written:.3f} s")

    def envelopeOnset(self, channel, begin, end, threshold):
        """Time on the meeting's timeline of the first envelope frame in [begin, end] above threshold."""
        for _, e in self.t.of("env", channel=channel):
            for i, v in enumerate(e["e"]):
                at = self.onTimeline(e["t0"] + 0.02 * i)
                if begin <= at <= end and v > threshold:
                    return at
        return None

    def test_volatile_results_come_before_each_turns_final(self):
        for clip, start, end in self.meeting.turns:
            with self.subTest(turn=clip.name):
                # By the audio's time, not by arrival: a loaded machine decodes late.
                inTurn = [(t, e) for t, e in self.t.segments(clip.speaker)
                          if start - 1.0 <= self.onTimeline(e["start"]) <= end + 1.0]
                finals = [t for t, e in inTurn if e["final"]]
                volatiles = [(t, e) for t, e in inTurn if not e["final"]]
                self.assertTrue(finals, "no final segment for the turn")
                self.assertTrue(volatiles, "no volatile segment for the turn")
                self.assertLess(volatiles[0][0], finals[0])
                for _, v in volatiles:
                    self.assertNotIn("confidence", v)

    def test_envelopes_of_both_meters(self):
        for channel, speaker in (("mic", "Me"), ("far", "others")):
            with self.subTest(channel=channel):
                env = [e for _, e in self.t.of("env", channel=channel)]
                self.assertGreater(len(env), 10)
                for prev, cur in zip(env, env[1:]):
                    self.assertAlmostEqual(cur["t0"] - prev["t0"], 0.02 * len(prev["e"]), places=6)
                frames = []
                for e in env:
                    self.assertTrue(1 <= len(e["e"]) <= 25)
                    frames += [(e["t0"] + 0.02 * i, v) for i, v in enumerate(e["e"])]
                for _, v in frames:
                    self.assertTrue(SILENCE - 0.01 <= v <= 0.0, v)
                self.assertGreater(env[0]["t0"], 0)
                self.assertLess(env[0]["t0"], self.stopAt - self.t.spawnedAt)
                # Loud only while its own speaker talks, digital silence while the other one does.
                own = [(s, e) for _, s, e in self.meeting.turnsOf(speaker)]
                other = [(s, e) for _, s, e in self.meeting.turnsOf("others" if speaker == "Me" else "Me")]
                at = [(self.onTimeline(t), v) for t, v in frames]
                for s, e in own:
                    self.assertGreater(max(v for t, v in at if s + 0.3 <= t <= e - 0.3), -5.0)
                for s, e in other:
                    self.assertLess(max(v for t, v in at if s + 0.4 <= t <= e - 0.4), -8.5)

    def test_audio_dump_matches_delivered_audio_and_start_offset(self):
        dump = self.t.of("status", status="audio-dump")
        self.assertEqual(len(dump), 1)
        info = dump[0][1]
        self.assertEqual(info["sampleRate"], 16000)
        with open(self.dumpPath, "rb") as f:
            pcm = f.read()
        self.assertEqual(len(pcm) % 2, 0)
        far = [e for _, e in self.t.of("env", channel="far")]
        self.assertAlmostEqual(info["startOffset"], far[0]["t0"], delta=0.25)
        # The far meter sees the same delivered audio: 0.02 s per value, the last batch may be lost.
        delivered = 0.02 * sum(len(e["e"]) for e in far)
        self.assertAlmostEqual(len(pcm) / km.BYTES_PER_SECOND, delivered, delta=0.6)
        # The first others turn starts in the file where startOffset says it does: where a
        # recording of the sink heard it, since a loaded machine may play a turn late.
        clip, start, _ = self.meeting.turnsOf("others")[0]
        _, level = km.speechOnset(clip)
        heard = self.recorders["others"].onsetAt(self.startAt + start - 0.5, level)
        self.assertIsNotNone(heard, "the recording never heard the turn")
        levels = km.frameLevels(pcm)
        loudFrom = next(i for i, v in enumerate(levels) if v > level) * 0.02
        self.assertAlmostEqual(self.onTimeline(info["startOffset"] + loudFrom), heard - self.startAt,
                               delta=0.25)


class NoSink(Run, unittest.TestCase):
    def test_no_sink_reports_no_display_then_listening_with_system_true(self):
        with km.PrivateServer(sinks=False) as server, km.Transcriber(BINARY, server) as t:
            listening = t.waitForStatus("listening", 20)
            self.assertIsNotNone(listening, t.events)
            self.assertIs(listening["system"], True)
            order = [e.get("status") or e.get("error") for _, e in t.events if e["type"] in ("status", "error")]
            self.assertIn("no-display-for-system-audio", order)
            self.assertLess(order.index("no-display-for-system-audio"), order.index("listening"))
            self.assertIsNotNone(t.waitFor(lambda e: e.get("type") == "env" and e.get("channel") == "mic", 5))
            t.send("stop\n")
            self.assertStoppedCleanly(t, t.finish())
            self.assertEqual(t.of("env", channel="far"), [])
            self.assertEqual(t.of("error", **{"degraded": "no-system-audio"}), [])


class NoServer(Run, unittest.TestCase):
    def test_unreachable_server_fails_the_microphone_with_exit_1(self):
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp:
            config = os.path.join(tmp, "client.conf")
            with open(config, "w") as f:
                f.write("autospawn = no\n")
            env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(tmp, "nothing-here"),
                       PULSE_CLIENTCONFIG=config)
            server = type("Unreachable", (), {"env": env})()
            with km.Transcriber(BINARY, server) as t:
                code = t.finish()
        self.assertEqual(code, 1)
        self.assertCleanOutput(t)
        kinds = [e["type"] for _, e in t.events if e["type"] != "env"]
        self.assertEqual(kinds, ["status", "error"], t.events)
        error = t.events[-1][1]
        self.assertTrue(error["error"])
        self.assertNotIn("fatal", error)


class Modes(Run, unittest.TestCase):
    def test_dump_options_on_the_real_backends(self):
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp, km.PrivateServer() as server:
            cases = [
                # args, listening system, errors expected before "listening", dump file expected
                (["--mic-only", "--audio-dump", os.path.join(tmp, "a.pcm")], False, [], None),
                (["--audio-dump", os.path.join(tmp, "missing", "b.pcm")], True, ["audio-dump-open-failed"], None),
                (["--audio-dump", os.path.join(tmp, "c.pcm")], True, [], os.path.join(tmp, "c.pcm")),
            ]
            for args, system, errors, dumpFile in cases:
                with self.subTest(args=args), km.Transcriber(BINARY, server, args) as t:
                    self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
                    time.sleep(1.0)
                    t.send("stop\n")
                    self.assertStoppedCleanly(t, t.finish())
                    self.assertIs(t.of("status", status="listening")[0][1]["system"], system)
                    self.assertEqual([e["error"] for _, e in t.of("error")], errors)
                    self.assertEqual(bool(t.of("env", channel="far")), system)
                    self.assertEqual(len(t.of("status", status="audio-dump")), 1 if dumpFile else 0)
                    if dumpFile:
                        self.assertEqual(os.path.getsize(dumpFile) % 2, 0)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "a.pcm")))


class StopPaths(Run, unittest.TestCase):
    def test_each_stop_request_ends_the_run_cleanly(self):
        cases = [
            ("SIGTERM", lambda t: t.signal(signal.SIGTERM)),
            ("stop line", lambda t: t.send("stop\n")),
            ("stop in mixed case with spaces and CRLF", lambda t: t.send("  StOp\t\r\n")),
            ("end of input", lambda t: t.closeInput()),
            ("SIGTERM and stop together", lambda t: (t.send("stop\n"), t.signal(signal.SIGTERM))),
        ]
        with km.PrivateServer() as server:
            for name, request in cases:
                with self.subTest(name), km.Transcriber(BINARY, server) as t:
                    self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
                    request(t)
                    self.assertStoppedCleanly(t, t.finish())

    def test_stop_sent_during_start_up_is_honoured_after_listening(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            t.send("not yet\nstop\n")
            self.assertStoppedCleanly(t, t.finish())

    def test_a_host_that_stopped_reading_still_stops_it(self):
        # Its output full, every writer of the binary blocks; the stop must not wait for them.
        with km.PrivateServer() as server:
            for name, request in [("SIGTERM", lambda p: p.send_signal(signal.SIGTERM)),
                                  ("end of input", lambda p: p.stdin.close())]:
                with self.subTest(name), km.StalledHost(BINARY, server) as host:
                    player = km.Player(server, server.MIC_FEED, km.meClip("something").pcm)
                    self.assertTrue(host.fill())
                    request(host.proc)
                    self.assertIsNotNone(host.exitWithin(30), "still running")
                    self.assertEqual(host.proc.returncode, 0)
                    player.stop()

    def test_other_lines_do_not_stop(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
            t.send("stop now\nstopped\n\n")
            self.assertIsNone(t.waitForStatus("stopped", 1.5))
            t.send("stop\n")
            self.assertStoppedCleanly(t, t.finish())


class StopRace(Run, unittest.TestCase):
    """A host that stops the run the moment it reads "listening" is always heard. The race is
    short: the harness tests repeat it 400 times on the scripted platform, these runs show it on
    the real backends."""

    RUNS_PER_WAY = 10
    PARALLEL = 4

    def test_stop_the_moment_listening_is_read(self):
        ways = [("SIGTERM", lambda t: t.signal(signal.SIGTERM)),
                ("stop line and SIGTERM", lambda t: (t.send("stop\n"), t.signal(signal.SIGTERM)))]
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp, km.PrivateServer() as server:
            def run(index):
                name, request = ways[index % 2]
                path = os.path.join(tmp, f"dump-{index}.pcm")
                with km.Transcriber(BINARY, server, ["--audio-dump", path]) as t:
                    if t.waitForStatus("listening", 60) is None:
                        return f"{name} run {index}: no listening"
                    request(t)
                    code = t.finish()
                    statuses = [e["status"] for _, e in t.of("status")]
                    if code != 0 or statuses.count("stopped") != 1 or statuses[-1] != "stopped":
                        return f"{name} run {index}: exit {code}, statuses {statuses}"
                    if "audio-dump" not in statuses or t.badLines or t.stderr:
                        return f"{name} run {index}: {statuses}, stderr {t.stderr!r}"
                return None

            with concurrent.futures.ThreadPoolExecutor(self.PARALLEL) as pool:
                failures = [f for f in pool.map(run, range(2 * self.RUNS_PER_WAY)) if f]
        self.assertEqual(failures, [])


class ServerDeath(Run, unittest.TestCase):
    def test_killed_server_then_stop_gives_stopped_and_an_intact_dump(self):
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp, km.PrivateServer() as server:
            path = os.path.join(tmp, "far.pcm")
            with km.Transcriber(BINARY, server, ["--audio-dump", path]) as t:
                self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
                meeting = km.Meeting([km.othersClip(km.LIBRIVOX_IDS[1])], lead=0.5, tail=0)
                players, _ = km.playMeeting(server, meeting)
                time.sleep(2.0)
                server.kill()
                for p in players:
                    p.stop()
                time.sleep(1.5)
                self.assertIsNone(t.proc.poll(), "the transcriber must wait for the stop request")
                t.send("stop\n")
                self.assertStoppedCleanly(t, t.finish())
                dump = t.of("status", status="audio-dump")
                self.assertEqual(len(dump), 1)
                self.assertGreater(dump[0][1]["startOffset"], 0)
            size = os.path.getsize(path)
            self.assertEqual(size % 2, 0)
            self.assertGreater(size, km.BYTES_PER_SECOND)  # about two seconds were delivered


class SinkSwitch(Run, unittest.TestCase):
    def test_far_audio_follows_the_default_sink(self):
        first = km.othersClip(km.LIBRIVOX_IDS[1])
        second = km.othersClip(km.LIBRIVOX_IDS[4])
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
            km.Player(server, server.SPEAKERS, km.silence(0.3) + first.pcm).wait(15)
            server.pactl("set-default-sink", server.HEADSET)
            time.sleep(1.0)
            switchedAt = time.monotonic()
            km.Player(server, server.HEADSET, km.silence(0.3) + second.pcm + km.silence(2.5)).wait(15)
            t.send("stop\n")
            self.assertStoppedCleanly(t, t.finish())
            after = [v for _, e in t.of("env", channel="far")
                     for i, v in enumerate(e["e"]) if t.spawnedAt + e["t0"] + 0.02 * i > switchedAt + 0.5]
            self.assertTrue(after, "far audio stopped after the switch")
            self.assertGreater(max(after), -5.0, "far audio after the switch is silent")
            late = [e["text"] for ts, e in t.segments("others", final=True) if ts > switchedAt]
            self.assertTrue(words(" ".join(late)) & {"might", "even", "made", "himself"}, late)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
