#!/usr/bin/env python3
"""End-to-end tests of what a newcomer runs: the packages scripts/setup picks per command, the demo
without a terminal, and the Node host example of the transcriber's README, the last two against a
private PulseAudio server.

Usage: test_demo.py BINARY [unittest arguments, e.g. DemoWithoutTerminal]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

import kvmeeting as km

BINARY = None
HERE = os.path.dirname(os.path.abspath(__file__))
TRANSCRIBER = os.path.normpath(os.path.join(HERE, "..", ".."))
HOST_EXAMPLE = os.path.join(TRANSCRIBER, "examples", "host.js")
README = os.path.join(TRANSCRIBER, "README.md")
FINAL = re.compile(r"^\[(\d\d):(\d\d)\] (Me|others): (.+)$")


def words(text):
    return set(re.findall(r"[a-z']+", text.lower()))


ROOT = os.path.normpath(os.path.join(TRANSCRIBER, "..", "..", ".."))
SETUP = os.path.join(ROOT, "scripts", "setup")


def packagesFor(*commands):
    run = subprocess.run([SETUP, "--list", *commands], capture_output=True, text=True, check=True, timeout=60)
    return set(run.stdout.split())


def installed(packages):
    """The packages of `packages` that dpkg has installed."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n", *packages], capture_output=True,
                         text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.endswith(" install ok installed")}


class SetupLists(unittest.TestCase):
    """scripts/setup installs per command: the demo takes no fuzzer toolchain, benchmark library or
    scoring toolkit; the tests take what they build and run; nothing is said when nothing is missing."""

    def test_packages_per_command(self):
        demo, test, bench = packagesFor("demo"), packagesFor("test"), packagesFor("bench")
        cases = [
            (demo, {"g++", "cmake", "libpulse-dev", "pocketsphinx-en-us", "pocketsphinx-testdata", "pulseaudio"},
             {"clang-14", "libclang-rt-14-dev", "libbenchmark-dev", "sctk", "sox"}),
            (test, demo | {"clang-14", "libclang-rt-14-dev", "libbenchmark-dev", "locales"}, {"sctk"}),
            (bench, demo | {"libbenchmark-dev", "sctk", "pocketsphinx"}, {"clang-14"}),
        ]
        for packages, wanted, unwanted in cases:
            with self.subTest(packages=sorted(packages)):
                self.assertLessEqual(wanted, packages)
                self.assertFalse(packages & unwanted)
        self.assertEqual(packagesFor(), demo | test | bench)

    def test_quiet_when_nothing_is_missing(self):
        demo = packagesFor("demo")
        if installed(demo) != demo:
            self.skipTest("the demo's packages are not all installed here")
        run = subprocess.run([SETUP, "demo"], capture_output=True, text=True, timeout=120)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))


class DemoWithoutTerminal(unittest.TestCase):
    """The demo's recorded meeting with standard output a pipe: it ends on its own, in plain lines."""

    def test_plain_lines_then_the_transcript(self):
        run = subprocess.run([sys.executable, "-B", os.path.join(TRANSCRIBER, "demo", "demo.py"), BINARY, "--private"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertNotRegex(run.stdout, r"[\x00-\x08\x0b-\x1f\x7f]", "control codes in plain output")
        shown, _, closing = run.stdout.partition("\nTranscript\n")
        lines = shown.splitlines()
        for expected in ("-- listening to the microphone and the system audio", "-- stopped"):
            self.assertIn(expected, lines)
        self.assertTrue(any(re.match(r"level (mic|far) \[[#.]{10}\] at [\d.]+ s$", line) for line in lines))
        finals = [FINAL.match(line) for line in closing.splitlines()]
        self.assertTrue(finals and all(finals), closing)
        # The closing transcript is the finals shown during the run, ordered by time.
        self.assertEqual(sorted(m.group(0) for m in finals), sorted(l for l in lines if FINAL.match(l)))
        times = [int(m.group(1)) * 60 + int(m.group(2)) for m in finals]
        self.assertEqual(times, sorted(times))
        heard = {speaker: words(" ".join(m.group(4) for m in finals if m.group(3) == speaker))
                 for speaker in ("Me", "others")}
        self.assertGreaterEqual(len(heard["Me"] & words(" ".join(km.ME_CLIPS.values()))), 3, heard)
        self.assertGreaterEqual(len(heard["others"] & {"john", "dashwood", "leisure", "married", "amiable"}),
                                2, heard)


class HostExample(unittest.TestCase):
    """examples/host.js, as the README shows it, run by Node against a private server."""

    def test_the_readme_shows_the_example_as_it_is(self):
        with open(README, encoding="utf-8") as f:
            blocks = re.findall(r"```js\n(.*?)```", f.read(), re.S)
        with open(HOST_EXAMPLE, encoding="utf-8") as f:
            self.assertIn(f.read(), blocks)

    def run_host(self, stop):
        node = shutil.which("node")
        self.assertIsNotNone(node, "node is not installed")
        with km.PrivateServer() as server:
            host = subprocess.Popen([node, HOST_EXAMPLE, BINARY], env=server.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            lines = []
            listening = threading.Event()

            def read():
                for line in host.stdout:
                    lines.append(line.rstrip("\n"))
                    if line.startswith("status: listening"):
                        listening.set()
                listening.set()

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            try:
                self.assertTrue(listening.wait(30) and "status: listening" in lines, lines)
                clip = km.meClip("goforward")
                km.Player(server, server.MIC_FEED, km.silence(0.3) + clip.pcm + km.silence(1.5)).wait(20)
                # A stop is bounded in time, so on a starved machine it may cut a decoder that has
                # not reached the clip yet: stop once the host has shown the clip's words.
                said = words(km.ME_CLIPS["goforward"])
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not any(
                        re.match(r"^(  \.\.\. |\[[\d.]+ s\] )Me: ", line) and len(words(line) & said) >= 2
                        for line in lines):
                    time.sleep(0.05)
                stop(host)
                host.wait(30)
            finally:
                if host.poll() is None:
                    host.kill()
                    host.wait()
            reader.join(5)
            errors = host.stderr.read()
            for stream in (host.stdin, host.stdout, host.stderr):
                stream.close()
            self.assertEqual(host.returncode, 0, lines)
            self.assertEqual(errors, "")
            finals = [line for line in lines if re.match(r"^\[[\d.]+ s\] Me: ", line)]
            self.assertGreaterEqual(len(words(" ".join(finals)) & words(km.ME_CLIPS["goforward"])), 2, lines)
            self.assertTrue(any(line.startswith("  ... Me: ") for line in lines), lines)
            self.assertEqual(lines[-2:], ["status: stopped", f"transcriber exited (0) after {len(finals)} final segments"])

    def test_stop_line(self):
        def stop(host):
            host.stdin.write("stop\n")
            host.stdin.flush()

        self.run_host(stop)

    def test_sigterm(self):
        self.run_host(lambda host: host.send_signal(signal.SIGTERM))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
