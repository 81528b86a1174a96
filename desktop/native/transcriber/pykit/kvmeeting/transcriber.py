"""The product binary run as a host runs it, its events read line by line."""

import functools
import json
import os
import signal
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.normpath(os.path.join(HERE, "..", "..", "schema", "events.schema.json"))


@functools.lru_cache(maxsize=None)
def eventValidator():
    """The events' JSON Schema, ready to check one event. Imported only when asked for: the demo and
    the benchmarks run without jsonschema."""
    import jsonschema
    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def eventProblems(event):
    """Why the event does not validate against the schema: one line per failure, [] when it does."""
    return ["%s: %s" % ("/".join(str(p) for p in error.absolute_path) or "event", error.message)
            for error in eventValidator().iter_errors(event)]


class InvalidOutput(AssertionError):
    pass


class Transcriber:
    """The product binary as the host runs it: events read line by line, each parsed as JSON.

    With `check` (by default when KV_CHECK_EVENTS=1 is in the environment, as the end-to-end tests
    run) every event is validated against the schema as it arrives, and finish() fails once on
    any line that was not a valid event, so that each test checks every line the binary wrote."""

    def __init__(self, binary, server=None, args=(), preexec=None, env=None, check=None):
        """`preexec` runs in the child before the binary starts (limits, signal dispositions);
        `env` adds variables to the child's environment."""
        self.binary = binary
        self.events = []  # (monotonic arrival, event)
        self.badLines = []
        self.invalidEvents = []  # (raw line, problems): JSON events the schema rejects
        self.check = os.environ.get("KV_CHECK_EVENTS") == "1" if check is None else check
        self.checked = False
        if self.check:
            eventValidator()  # a missing jsonschema fails here, not on the first event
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
            problems = eventProblems(event) if self.check else []
            with self.cond:
                if problems:
                    self.invalidEvents.append((raw, problems))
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

    def finish(self, timeout=20.0, check=True):
        """Waits for the exit and the end of output; returns the exit code. Checking, it raises
        InvalidOutput (once) when a line was not a valid event."""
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
        if check:
            self.checkOutput()
        return code

    def checkOutput(self):
        if not self.check or self.checked:
            return
        self.checked = True
        with self.cond:
            bad = [(raw, ["not one JSON event"]) for raw in self.badLines] + self.invalidEvents
        if bad:
            raise InvalidOutput("%d lines on stdout are not valid events:\n%s" % (len(bad), "\n".join(
                "%s\n    %s" % (raw.decode(errors="replace").rstrip("\n"), "\n    ".join(problems))
                for raw, problems in bad[:20])))

    def kill(self, check=True):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish(check=check)

    def of(self, type_, **keys):
        with self.cond:
            return [(t, e) for t, e in self.events
                    if e.get("type") == type_ and all(e.get(k) == v for k, v in keys.items())]

    def segments(self, speaker=None, final=None):
        return [(t, e) for t, e in self.of("segment")
                if (speaker is None or e.get("speaker") == speaker) and (final is None or e.get("final") == final)]

    def __enter__(self):
        return self

    def __exit__(self, excType, *exc):
        # A test that already failed keeps its own failure.
        self.kill(check=excType is None)


def onsetAfter(t, channel, after, threshold):
    """Monotonic time of the first "env" frame of the channel louder than threshold after `after`."""
    for _, e in t.of("env", channel=channel):
        for i, v in enumerate(e["e"]):
            at = t.spawnedAt + e["t0"] + 0.02 * i
            if at > after and v > threshold:
                return at
    return None
