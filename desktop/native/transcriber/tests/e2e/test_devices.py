#!/usr/bin/env python3
"""End-to-end tests of the choice of audio devices, their listing, and a standard error that stays
empty: the real binary against a private PulseAudio server.

Usage: test_devices.py BINARY [unittest arguments, e.g. MicSource]
"""

import json
import os
import subprocess
import sys
import time
import unittest

import kvmeeting as km
from test_dump_faults import limitFileSize
from test_transcriber import Run, words

BINARY = None

# A second microphone plugged in for a test: it hears what plays on the headset sink.
SECOND_MIC = "kv_second_mic"
SECOND_MIC_MODULE = ["module-remap-source", f"source_name={SECOND_MIC}", "master=kv_headset.monitor",
                     "format=s16le", "rate=16000", "channels=1", "channel_map=mono",
                     "source_properties=device.description=Second-mic"]


def plugSecondMic(server):
    return server.pactl("load-module", *SECOND_MIC_MODULE).stdout.strip()


def listDevices(env, preexec=None):
    """(exit code, stdout lines, stderr) of a --list-devices run."""
    out = subprocess.run([BINARY, "--list-devices"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=30, preexec_fn=preexec)
    return out.returncode, out.stdout.decode().splitlines(), out.stderr


class MicSource(Run, unittest.TestCase):
    def test_me_is_the_chosen_source_not_the_default(self):
        chosen, default = km.meClip("goforward"), km.meClip("something")
        with km.PrivateServer() as server:
            plugSecondMic(server)
            with km.Transcriber(BINARY, server, ["--mic-source", SECOND_MIC]) as t:
                listening = t.waitForStatus("listening", 20)
                self.assertIsNotNone(listening, t.events)
                startAt = time.monotonic() + 0.5
                # Each clip on its own source at the same time: only one of them is the user.
                players = [km.Player(server, server.HEADSET, km.silence(0.5) + chosen.pcm + km.silence(2.0),
                                     startAt),
                           km.Player(server, server.MIC_FEED, km.silence(0.5) + default.pcm + km.silence(2.0),
                                     startAt)]
                for p in players:
                    p.wait(30)
                t.send("stop\n")
                self.assertStoppedCleanly(t, t.finish())
        self.assertIs(listening["system"], True)
        self.assertEqual(t.of("error"), [])
        heard = words(" ".join(e["text"] for _, e in t.segments("Me", final=True)))
        self.assertIn("forward", heard, "the chosen source's words")
        self.assertFalse(heard & {"somewhere", "something"}, f"the default source leaked into Me: {heard}")


class MissingDevice(Run, unittest.TestCase):
    def test_a_missing_microphone_ends_the_run(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server, ["--mic-source", "kv_nowhere"]) as t:
            code = t.finish()
        self.assertEqual(code, 1)
        self.assertCleanOutput(t)
        errors = [e for _, e in t.of("error")]
        self.assertEqual(len(errors), 1, errors)
        self.assertEqual(errors[0]["code"], "no-microphone")
        self.assertIn('"kv_nowhere"', errors[0]["error"])
        self.assertEqual(t.of("status", status="listening"), [])

    def test_a_missing_system_sink_leaves_the_microphone_running(self):
        with km.PrivateServer() as server, km.Transcriber(BINARY, server, ["--system-sink", "kv_nowhere"]) as t:
            listening = t.waitForStatus("listening", 20)
            self.assertIsNotNone(listening, t.events)
            t.send("stop\n")
            self.assertStoppedCleanly(t, t.finish())
        self.assertIs(listening["system"], False)
        failed = [e for _, e in t.of("error") if e["error"].startswith("system-audio-failed: ")]
        self.assertEqual(len(failed), 1, t.of("error"))
        self.assertEqual(failed[0]["code"], "no-system-audio-device")
        self.assertIn('"kv_nowhere"', failed[0]["error"])
        self.assertIs(failed[0]["fatal"], False)


class ListDevices(unittest.TestCase):
    def test_one_line_per_device_then_exit(self):
        with km.PrivateServer() as server:
            plugSecondMic(server)
            server.pactl("set-default-sink", server.HEADSET)
            code, lines, stderr = listDevices(server.env)
        self.assertEqual((code, stderr), (0, b""))
        devices = [json.loads(line) for line in lines]
        # The fixture's silent source keeps its sinks ticking; it is a source like any other.
        seen = {(d["kind"], d["name"]): d for d in devices if d["name"] != "kv_silence"}
        expected = [("microphone", "kv_mic", "Virtual-microphone", True),
                    ("microphone", SECOND_MIC, "Second-mic", False),
                    ("system", "kv_speakers", "Speakers", False),
                    ("system", "kv_headset", "Headset", True),
                    ("system", "kv_mic_feed", "Microphone-feed", False)]
        self.assertEqual(sorted(seen), sorted((kind, name) for kind, name, _, _ in expected), "monitors are no microphones")
        for kind, name, description, default in expected:
            self.assertEqual(seen[(kind, name)], {"type": "device", "kind": kind, "name": name,
                                                  "description": description, "default": default})

    def test_without_a_server_one_error(self):
        env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/kv-no-server")
        code, lines, stderr = listDevices(env)
        self.assertEqual((code, stderr), (1, b""))
        self.assertEqual(len(lines), 1, lines)
        error = json.loads(lines[0])
        self.assertEqual(error["type"], "error")
        self.assertEqual(error["code"], "server-unreachable")
        self.assertIn("unix:/nonexistent/kv-no-server", error["error"])


class QuietStderr(Run, unittest.TestCase):
    """Under a file-size limit libpulse cannot size its shared memory and says so on standard error;
    a host reads only events, so nothing of it may show."""

    def test_nothing_on_stderr_under_a_file_size_limit(self):
        with km.PrivateServer() as server:
            # The library's own tools still complain under the same limit: the case is real.
            control = subprocess.run(["pactl", "info"], env=server.env, capture_output=True, timeout=30,
                                     preexec_fn=limitFileSize)
            self.assertIn(b"ftruncate", control.stderr)

            code, lines, stderr = listDevices(server.env, preexec=limitFileSize)
            self.assertEqual((code, stderr), (0, b""))
            self.assertTrue(lines)

            with km.Transcriber(BINARY, server, preexec=limitFileSize) as t:
                listening = t.waitForStatus("listening", 20)
                self.assertIsNotNone(listening, t.events)
                player = km.Player(server, server.MIC_FEED, km.meClip("goforward").pcm)
                player.wait(30)
                t.send("stop\n")
                self.assertStoppedCleanly(t, t.finish())
        self.assertIs(listening["system"], True)
        self.assertTrue(t.segments("Me", final=True), "the audio still flows")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
