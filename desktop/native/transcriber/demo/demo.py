#!/usr/bin/env python3
"""Runs the transcriber for a person to watch, then prints the meeting's transcript.

Usage: demo.py BINARY [--private] [--json] [--help]

With a reachable audio server (and without --private) it transcribes the real microphone and
system audio until Ctrl-C, a "stop" line or the end of input. Otherwise it starts a private server,
plays a recorded meeting into it and stops on its own at the end.

On a terminal the view is rewritten in place (see liveview.py); when standard output is not a
terminal it is plain lines; with --json every event as JSON, one per line, and the demo's own
lines and the transcript go to standard error.

When its output is closed (the demo piped into head, say) it stops the transcriber, the private
server and the players, and ends at once without the transcript, as a killed pipe writer does.
"""

import os
import shutil
import signal
import subprocess
import sys
import threading
import time

# The recorded meeting and the private server come from the kit (pykit/, on PYTHONPATH).
import kvmeeting as km
from liveview import LiveView


class Shower:
    """Hands events to the view as they arrive."""

    def __init__(self, transcriber, view):
        self.t = transcriber
        self.view = view
        self.shown = 0

    def pump(self):
        with self.t.cond:
            fresh = self.t.events[self.shown:]
            self.shown = len(self.t.events)
        for _, event in fresh:
            self.view.event(event)

    def until(self, deadline=None, done=lambda: False):
        while not done() and (deadline is None or time.monotonic() < deadline):
            with self.t.cond:
                if len(self.t.events) == self.shown and not self.t.eof:
                    self.t.cond.wait(0.2)
            self.pump()
            if self.t.eof:
                break
        self.pump()


def printTranscript(transcriber, view, out):
    view.finish()
    lines = km.transcript([e for _, e in transcriber.events])
    print("\nTranscript", file=out)
    print("\n".join(lines) if lines else "(nothing was recognised)", file=out)
    for line in transcriber.badLines:
        print("not an event: %r" % line, file=out)
    if transcriber.stderr:
        print(transcriber.stderr.decode(errors="replace"), file=sys.stderr)
    out.flush()


def startTranscriber(binary, view, server=None):
    view.note("Starting the transcriber: loading the speech models (a second or two).")
    return km.Transcriber(binary, server)


def stopAndWait(t):
    """Stops the transcriber unless it has exited, without reading what it still says; its exit
    code. Its own stop is bounded in time, so this is prompt."""
    if t.proc.poll() is None:
        try:
            t.send("stop\n")
        except (OSError, ValueError):  # input closed already (the end of ours was passed on)
            t.signal(signal.SIGTERM)
    return t.finish()


def live(binary, view, out):
    view.note("Transcribing this machine's microphone (Me) and system audio (others).")
    view.note('Press Ctrl-C or type "stop" and Enter to finish.')
    t = startTranscriber(binary, view)

    def forward():
        try:
            for line in sys.stdin:
                t.send(line)
            t.closeInput()
        except (BrokenPipeError, ValueError, OSError):
            pass

    threading.Thread(target=forward, daemon=True).start()
    shower = Shower(t, view)
    try:
        try:
            shower.until()
        except KeyboardInterrupt:
            t.signal(signal.SIGTERM)
            shower.until(time.monotonic() + 20)
    finally:
        # Also when our output closed (BrokenPipeError): the transcriber must not outlive us.
        code = stopAndWait(t)
    printTranscript(t, view, out)
    return code


def private(binary, view, out):
    meeting = km.fullMeeting()
    view.note(f"No audio server here: starting a private one to play a recorded meeting of {meeting.seconds:.0f} s")
    view.note("(LibriVox readings as others, two recorded voices as Me; the microphone also hears the")
    view.note("loudspeakers 120 ms late, as on a laptop without a headset, and the echo is cancelled).")
    with km.PrivateServer() as server:
        t = startTranscriber(binary, view, server)
        shower = Shower(t, view)
        players = []
        try:
            shower.until(time.monotonic() + 30, lambda: t.of("status", status="listening"))
            if t.of("status", status="listening"):
                view.note(f"Playing the meeting ({meeting.seconds:.0f} s).")
                players, startAt = km.playMeeting(server, meeting, echo=km.Echo())
                shower.until(startAt + meeting.seconds + 2.0)
                view.note("The meeting is over: stopping.")
                t.send("stop\n")
            shower.until(time.monotonic() + 20)
        except KeyboardInterrupt:
            t.signal(signal.SIGTERM)
            shower.until(time.monotonic() + 20)
        finally:
            # Also when our output closed (BrokenPipeError): nothing outlives the demo.
            for p in players:
                p.stop()
            code = stopAndWait(t)
        printTranscript(t, view, out)
        return code


def interrupt(signum, frame):
    raise KeyboardInterrupt


def outputClosed():
    """Ends the demo as a writer to a closed pipe ends: by SIGPIPE, without a word. Python ignores
    SIGPIPE, so the failed write came as an exception; what is still buffered for standard output
    goes nowhere, so that the exit does not report it again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(128 + signal.SIGPIPE)  # not reached: the signal ends the process first


def main():
    args = sys.argv[1:]
    if "--help" in args or "-h" in args:
        print(__doc__.strip())
        sys.exit(0)
    options = {a for a in args if a.startswith("-")}
    positional = [a for a in args if not a.startswith("-")]
    if len(positional) != 1 or options - {"--private", "--json"}:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    # Ctrl-C, a closed terminal or a kill all end the run the clean way: a stop request, the
    # transcript, and the private server gone.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)
    binary = positional[0]
    if "--json" in options:
        view, out = LiveView(sys.stdout, "json", notes=sys.stderr), sys.stderr
    elif sys.stdout.isatty():
        view, out = LiveView(sys.stdout, "terminal", lambda: shutil.get_terminal_size().columns), sys.stdout
    else:
        view, out = LiveView(sys.stdout, "plain"), sys.stdout
    reachable = "--private" not in options and subprocess.run(
        ["pactl", "info"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    try:
        code = live(binary, view, out) if reachable else private(binary, view, out)
    except BrokenPipeError:
        outputClosed()
    sys.exit(code)


if __name__ == "__main__":
    main()
