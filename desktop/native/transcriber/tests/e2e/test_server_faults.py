#!/usr/bin/env python3
"""End-to-end tests of the transcriber when its audio server fails: cut or stalled connections at
start-up, a frozen server, a server that restarts or dies mid-meeting, and many device switches.

Usage: test_server_faults.py BINARY [unittest arguments, e.g. ServerRestart]
"""

import concurrent.futures
import re
import signal
import sys
import time
import unittest

import kvmeeting as km

BINARY = None
PARALLEL_RUNS = 4  # each run loads two decoders: about 200 MB


def words(text):
    return set(re.findall(r"[a-z']+", text.lower()))


def runThrough(proxy):
    """One run through the proxy: stopped once "listening" comes, if it comes. Returns the run, its
    exit code and the requests made up to "listening"."""
    t = km.Transcriber(BINARY, proxy)
    try:
        startup = None
        if t.waitForStatus("listening", 60) is not None:
            startup = proxy.commands()
            t.send("stop\n")
        return t, t.finish(60), startup
    finally:
        t.kill()


class Outcomes:
    def assertMicrophoneFailed(self, t, code, words=""):
        self.assertEqual(code, 1, t.events)
        self.assertEqual(t.stderr, b"")
        kinds = [(e["type"], e.get("status")) for _, e in t.events if e["type"] != "env"]
        self.assertEqual(kinds, [("status", "locale"), ("error", None)], t.events)
        error = t.events[-1][1]
        self.assertNotIn("fatal", error)
        self.assertIn(words, error["error"])

    def assertSystemAudioFailed(self, t, code, words=""):
        self.assertEqual(code, 0, t.events)
        self.assertEqual(t.stderr, b"")
        # A server that stops answering also stops the microphone's audio, which already flows:
        # that is noticed as an interruption, unless the stop request comes first.
        stalled = [e for _, e in t.events if e.get("channel") == "Me" and e["type"] == "error"]
        self.assertLessEqual(len(stalled), 1, stalled)
        for e in stalled:
            self.assertIn("no audio", e["error"])
        lines = [e for _, e in t.events if e["type"] != "env" and e not in stalled]
        said = [e.get("status") or e.get("error") for e in lines]
        self.assertEqual(said[0], "locale")
        self.assertTrue(said[1].startswith("system-audio-failed: "), said)
        self.assertIn(words, said[1])
        self.assertEqual(said[2:], ["system-audio-unavailable", "listening", "stopped"], said)
        self.assertIs(lines[3]["system"], False)
        for e in lines[1:3]:
            self.assertEqual((e["degraded"], e["fatal"]), ("no-system-audio", False))

    def assertOutcome(self, connection, t, code, words=""):
        # The microphone's connection is the first one the run opens.
        if connection == 0:
            self.assertMicrophoneFailed(t, code, words)
        else:
            self.assertSystemAudioFailed(t, code, words)


class StartupCuts(Outcomes, unittest.TestCase):
    def test_a_connection_cut_at_each_start_up_request(self):
        with km.PrivateServer() as server:
            with km.Proxy(server) as proxy:
                t, code, requests = runThrough(proxy)
                self.assertEqual(code, 0, t.events)
            # Three connections: the microphone, the sink list, the system audio.
            self.assertEqual({connection for connection, _ in requests}, {0, 1, 2}, requests)

            def cutAt(k):
                with km.Proxy(server, cutAt=k) as cutting:
                    return runThrough(cutting)

            with concurrent.futures.ThreadPoolExecutor(PARALLEL_RUNS) as pool:
                runs = list(pool.map(cutAt, range(1, len(requests) + 1)))
            for k, ((connection, command), (t, code, _)) in enumerate(zip(requests, runs), 1):
                with self.subTest(request=k, command=command, connection=connection):
                    self.assertOutcome(connection, t, code)


class StartupStalls(Outcomes, unittest.TestCase):
    def test_a_server_that_stops_answering_at_representative_requests(self):
        with km.PrivateServer() as server:
            with km.Proxy(server) as proxy:
                requests = runThrough(proxy)[2]
            wanted = [(0, "GET_SERVER_INFO"), (0, "CREATE_RECORD_STREAM"), (1, "GET_SINK_INFO_LIST"),
                      (2, "GET_SINK_INFO")]
            picks = [requests.index(w) + 1 for w in wanted]

            def stallAt(k):
                with km.Proxy(server, stallAt=k) as stalling:
                    return runThrough(stalling)

            with concurrent.futures.ThreadPoolExecutor(PARALLEL_RUNS) as pool:
                runs = list(pool.map(stallAt, picks))
            for (connection, command), (t, code, _) in zip(wanted, runs):
                with self.subTest(command=command, connection=connection):
                    self.assertOutcome(connection, t, code, "no answer")


class FrozenServer(Outcomes, unittest.TestCase):
    def test_a_server_frozen_at_start_up_fails_the_microphone(self):
        with km.PrivateServer() as server:
            server.signal(signal.SIGSTOP)
            try:
                with km.Transcriber(BINARY, server) as t:
                    code = t.finish(60)
            finally:
                server.signal(signal.SIGCONT)
        self.assertMicrophoneFailed(t, code, "no answer")


class Timing:
    def assertOnTime(self, before, after):
        print(f"envelope onset minus heard onset, before: {before}, after: {after}", file=sys.stderr)
        for channel in before:
            with self.subTest(channel=channel):
                self.assertAlmostEqual(after[channel], before[channel], delta=TOLERANCE)

    CHANNELS = (("mic", "Me", "MIC_FEED"), ("far", "others", "SPEAKERS"))

    def playAndMeasure(self, server, t, clips):
        """Plays one clip per channel, one after the other (the user's words are not spoken over the
        others'), and returns, per meter channel, how far its envelope onset lies from the onset a
        recorder heard on the sink's monitor."""
        recorders = {ch: km.Recorder(server, getattr(server, sink)) for ch, _, sink in self.CHANNELS}
        time.sleep(0.3)
        startAt, starts, players = time.monotonic() + 0.3, {}, []
        for channel, speaker, sink in self.CHANNELS:
            starts[channel] = startAt
            players.append(km.Player(server, getattr(server, sink), clips[speaker] + km.silence(1.0), startAt))
            startAt += len(clips[speaker]) / (2 * km.RATE) + 1.0
        for p in players:
            p.wait(30)
        time.sleep(0.5)
        for r in recorders.values():
            r.stop()
        offsets = {}
        for channel, speaker, _ in self.CHANNELS:
            clip = km.Clip("", speaker, clips[speaker], "")
            # Meter and recorder measure the same ln RMS per 20 ms, so one level finds the same
            # onset in both; the recording's own clock keeps a reader starved by load out of it.
            _, level = km.speechOnset(clip)
            heard = recorders[channel].onsetAt(starts[channel] - 0.5, level)
            seen = km.onsetAfter(t, channel, starts[channel] - 0.5, level)
            self.assertIsNotNone(heard, channel)
            self.assertIsNotNone(seen, channel)
            offsets[channel] = seen - heard
        return offsets


ME = km.meClip("goforward").pcm
OTHERS = km.othersClip(km.LIBRIVOX_IDS[1]).pcm
ME_AFTER = km.meClip("something").pcm
OTHERS_AFTER = km.othersClip(km.LIBRIVOX_IDS[4]).pcm
TOLERANCE = 0.15  # seconds: well under the 20 ms a switch loses times the switches made


class ServerRestart(Timing, unittest.TestCase):
    def test_a_server_restarted_mid_turn_is_heard_again_on_time(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
            before = self.playAndMeasure(server, t, {"Me": ME, "others": OTHERS})
            players = [km.Player(server, server.MIC_FEED, ME), km.Player(server, server.SPEAKERS, OTHERS)]
            time.sleep(1.0)
            server.kill()
            for p in players:
                p.stop()
            time.sleep(2.0)
            server.restart()
            for speaker in ("Me", "others"):
                self.assertIsNotNone(t.waitFor(lambda e, s=speaker: e.get("status") == "capture-resumed"
                                               and e.get("channel") == s, 20), t.events)
            restartedAt = time.monotonic()
            after = self.playAndMeasure(server, t, {"Me": ME_AFTER, "others": OTHERS_AFTER})
            t.send("stop\n")
            self.assertEqual(t.finish(), 0)
        self.assertOnTime(before, after)
        for speaker, degraded, expected in (("Me", "no-microphone", {"somewhere", "something"}),
                                            ("others", "no-system-audio", {"young", "man", "might"})):
            with self.subTest(speaker=speaker):
                interrupted = [e for _, e in t.of("error") if e.get("channel") == speaker]
                self.assertEqual(len(interrupted), 1, interrupted)
                self.assertTrue(interrupted[0]["error"].startswith("capture-interrupted: "))
                self.assertEqual((interrupted[0]["degraded"], interrupted[0]["fatal"]), (degraded, False))
                resumed = [e for _, e in t.of("status", status="capture-resumed", channel=speaker)]
                self.assertEqual(len(resumed), 1)
                self.assertGreater(resumed[0]["gap"], 2.0)  # the silence stands for the outage
                late = [e["text"] for at, e in t.segments(speaker, final=True) if at > restartedAt]
                self.assertTrue(words(" ".join(late)) & expected, late)


class ServerGoneForGood(unittest.TestCase):
    def test_the_run_goes_on_until_stopped(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
            time.sleep(0.5)
            server.kill()
            time.sleep(3.0)  # several refused reconnections
            self.assertIsNone(t.proc.poll(), "the run must wait for the stop request")
            t.send("stop\n")
            self.assertEqual(t.finish(), 0)
            self.assertEqual(t.stderr, b"")
        errors = [e for _, e in t.of("error")]
        self.assertEqual(sorted(e["channel"] for e in errors), ["Me", "others"], errors)
        for e in errors:
            self.assertTrue(e["error"].startswith("capture-interrupted: "), e)
        self.assertEqual(t.of("status", status="capture-resumed"), [])
        self.assertEqual(t.of("status")[-1][1]["status"], "stopped")


class DeviceSwitches(Timing, unittest.TestCase):
    SWITCHES = 60

    def test_many_switches_keep_both_envelopes_on_time(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server) as t:
            self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
            before = self.playAndMeasure(server, t, {"Me": ME, "others": OTHERS})
            for i in range(self.SWITCHES):
                server.pactl("set-default-sink", server.HEADSET if i % 2 == 0 else server.SPEAKERS)
                server.pactl("set-default-source", server.HEADSET + ".monitor" if i % 2 == 0 else server.MIC)
                time.sleep(0.1)  # each switch reopens both streams before the next one
            time.sleep(0.5)
            after = self.playAndMeasure(server, t, {"Me": ME_AFTER, "others": OTHERS_AFTER})
            t.send("stop\n")
            self.assertEqual(t.finish(), 0)
        self.assertOnTime(before, after)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = __import__("os").path.abspath(sys.argv.pop(1))
    unittest.main()
