#!/usr/bin/env python3
"""End-to-end tests of what a newcomer runs: the packages scripts/setup picks per command, the demo's
options, the demo without a terminal, and the Node host example of the client's README, the last two against a
private PulseAudio server.

Usage: test_demo.py BINARY [unittest arguments, e.g. DemoWithoutTerminal]
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kvmeeting as km

BINARY = None
HERE = os.path.dirname(os.path.abspath(__file__))
TRANSCRIBER = os.path.normpath(os.path.join(HERE, "..", ".."))
HOST_EXAMPLE = os.path.join(TRANSCRIBER, "examples", "host.js")
README = os.path.join(TRANSCRIBER, "client", "README.md")
FINAL = re.compile(r"^\[(\d\d):(\d\d)\] (Me|others): (.+)$")


def words(text):
    return set(re.findall(r"[a-z']+", text.lower()))


ROOT = os.path.normpath(os.path.join(TRANSCRIBER, "..", "..", ".."))
SETUP = os.path.join(ROOT, "scripts", "setup")
DEMO_SCRIPT = os.path.join(ROOT, "scripts", "demo")
DEMO = os.path.join(TRANSCRIBER, "demo", "demo.py")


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
             {"clang-14", "libclang-rt-14-dev", "libbenchmark-dev", "sctk", "sox", "tmux"}),
            (test, demo | {"clang-14", "libclang-rt-14-dev", "libbenchmark-dev", "locales", "tmux"}, {"sctk"}),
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


class DemoOptions(unittest.TestCase):
    """The demo's options are checked before anything is installed, built or started: --help prints
    the usage, an unknown option fails with it."""

    def test_usage_before_any_work(self):
        spies = tempfile.mkdtemp(prefix="kv-demo-spies.")
        self.addCleanup(shutil.rmtree, spies)
        log = os.path.join(spies, "called")
        # Whatever setting up, building or starting would run first records that it ran.
        for tool in ("cmake", "ninja", "dpkg-query", "apt-get", "sudo", "pactl", "pulseaudio", "npm"):
            path = os.path.join(spies, tool)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho {tool} >> '{log}'\nexit 1\n")
            os.chmod(path, 0o755)
        env = {**os.environ, "PATH": spies + os.pathsep + os.environ["PATH"]}
        script, module = [DEMO_SCRIPT], [sys.executable, "-B", DEMO, BINARY]
        cases = [
            (script + ["--help"], 0), (script + ["-h"], 0), (script + ["--private", "--json", "--help"], 0),
            (script + ["--frobnicate"], 2), (script + ["--private", "extra"], 2),
            (module + ["--help"], 0), (module + ["--frobnicate"], 2), (module + ["-x"], 2),
        ]
        for command, code in cases:
            with self.subTest(command=[os.path.basename(a) for a in command if a not in (sys.executable, "-B")]):
                run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                usage = run.stdout if code == 0 else run.stderr
                self.assertEqual(run.stderr if code == 0 else run.stdout, "")
                self.assertIn("Usage: ", usage)
                for option in ("--private", "--json", "--help"):
                    self.assertIn(option, usage)
                self.assertFalse(os.path.exists(log), "ran " + (open(log).read() if os.path.exists(log) else ""))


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


class DemoOnTerminal(unittest.TestCase):
    """The demo's recorded meeting on an 80-column terminal (tmux): the live lines fit the width the
    terminal tells and keep the speaker's name when a long volatile text is cut, and what stays
    at the end is the transcript."""

    COLUMNS = 80

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True, timeout=30)

    def test_live_lines_at_80_columns(self):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        folder = tempfile.mkdtemp(prefix="kv-demo-tmux.")
        self.addCleanup(shutil.rmtree, folder, True)
        self.socket = os.path.join(folder, "socket")
        # The shell writes the demo's exit status on the pane: tmux does not always have it by the
        # time it shows the pane dead.
        command = " ".join(map(shlex.quote, [sys.executable, "-B", DEMO, BINARY, "--private"]))
        command += '; echo "kv-demo-exit=$?"'
        started = self.tmux("-f", os.devnull, "new-session", "-d", "-x", str(self.COLUMNS), "-y", "30",
                            "-e", "PYTHONPATH=" + os.environ.get("PYTHONPATH", ""), command)
        self.assertEqual(started.returncode, 0, started.stderr)
        self.addCleanup(self.tmux, "kill-server")
        self.tmux("set-option", "-g", "remain-on-exit", "on")
        live = re.compile(r"^ *(Me|others) \[[#.]{10}\] (.*)$")
        cut, deadline = [], time.monotonic() + 180
        while time.monotonic() < deadline:
            state = self.tmux("display-message", "-p", "#{pane_dead} #{pane_dead_status}").stdout.split()
            if not state or state[0] == "1":
                break
            for line in self.tmux("capture-pane", "-p", "-J").stdout.splitlines():
                self.assertFalse(line.startswith("..."), "a live line lost its speaker")
                shown = live.match(line)
                if shown:
                    self.assertLess(len(line), self.COLUMNS, line)
                    if shown.group(2).startswith("..."):
                        cut.append(line)
            time.sleep(0.1)
        screen = self.tmux("capture-pane", "-p", "-J", "-S", "-").stdout
        self.assertEqual(state[:1], ["1"], "the demo ended on its own")
        self.assertIn("kv-demo-exit=0", screen, "the demo ended with 0")
        self.assertTrue(cut, "a long volatile text was cut to the width")
        self.assertNotIn("Traceback", screen)
        shown, _, closing = screen.partition("\nTranscript\n")
        self.assertFalse(any(live.match(line) for line in closing.splitlines()), "the live area was cleared")
        # The shell's line and tmux's own about the ended pane come last.
        finals = [FINAL.match(line) for line in closing.strip().splitlines()
                  if not line.startswith(("Pane is dead", "kv-demo-exit="))]
        self.assertTrue(finals and all(finals), closing)
        times = [int(m.group(1)) * 60 + int(m.group(2)) for m in finals]
        self.assertEqual(times, sorted(times))


def processesWith(variable):
    """Process ids whose environment holds `variable` ("NAME=value"): the demo's children inherit
    it, down to the server and the players."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if variable.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass  # gone, or not ours to read
    return found


class DemoClosedOutput(unittest.TestCase):
    """The demo's output closed mid-meeting (piped into head): it ends by SIGPIPE without a
    traceback and leaves no server, transcriber, player or temporary folder behind."""

    def test_reader_goes_away(self):
        # Each case reads until the meeting is heard, so that the players are running, then stops
        # reading: a level well above digital silence (-9.21) and under speech (-4 and louder).
        cases = [
            (["--json"], lambda line: json.loads(line).get("type") == "env" and max(json.loads(line)["e"]) > -6.0),
            ([], lambda line: re.match(r"level (mic|far) \[#", line)),
        ]
        meeting = km.fullMeeting()
        for options, heard in cases:
            with self.subTest(options=options):
                tmp = tempfile.mkdtemp(prefix="kv-demo-closed.")
                self.addCleanup(shutil.rmtree, tmp, True)
                marker = "TMPDIR=" + tmp
                err = tempfile.TemporaryFile()
                self.addCleanup(err.close)
                demo = subprocess.Popen([sys.executable, "-B", DEMO, BINARY, "--private", *options],
                                        env={**os.environ, "TMPDIR": tmp}, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=err, text=True)
                try:
                    started = time.monotonic()
                    lines = []
                    for line in demo.stdout:
                        lines.append(line)
                        if heard(line):
                            break
                    self.assertTrue(lines and heard(lines[-1]), lines)
                    self.assertTrue(processesWith(marker), "the demo's server and transcriber are seen")
                    demo.stdout.close()
                    # Well before the meeting would have ended on its own.
                    demo.wait(started + meeting.seconds - time.monotonic())
                finally:
                    if demo.poll() is None:
                        demo.kill()
                        demo.wait()
                    left, leftFiles = processesWith(marker), os.listdir(tmp)
                    for pid in left:
                        os.kill(pid, signal.SIGKILL)
                    for folder in os.listdir(tmp):  # a server left running: stop it and take its folder
                        subprocess.run([os.path.join(TRANSCRIBER, "tests", "fixtures", "private-pulse"),
                                        "stop", os.path.join(tmp, folder)], capture_output=True, timeout=30)
                err.seek(0)
                errors = err.read().decode(errors="replace")
                self.assertEqual(demo.returncode, -signal.SIGPIPE, errors)
                self.assertNotIn("Traceback", errors)
                self.assertNotIn("Error", errors)
                self.assertEqual(left, [], "processes left behind")
                self.assertEqual(leftFiles, [], "files left behind")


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
