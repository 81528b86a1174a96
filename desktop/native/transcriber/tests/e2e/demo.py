#!/usr/bin/env python3
"""Runs the transcriber for a person to watch, then prints the meeting's transcript.

Usage: demo.py BINARY [--private]

With a reachable audio server (and without --private) it transcribes the real microphone and
system audio until Ctrl-C, a "stop" line or the end of input. Otherwise it starts a private server,
plays a recorded meeting into it and stops on its own at the end.
"""

import signal
import subprocess
import sys
import threading
import time

import kvmeeting as km

ENV_EVERY = 2.0  # seconds between the envelope lines shown per meter


class Shower:
    """Prints events as they arrive; envelope lines thinned out so that the rest stays readable."""

    def __init__(self, transcriber):
        self.t = transcriber
        self.shown = 0
        self.lastEnv = {}

    def pump(self):
        with self.t.cond:
            fresh = self.t.events[self.shown:]
            self.shown = len(self.t.events)
        for arrival, event in fresh:
            if event.get("type") == "env":
                channel = event.get("channel")
                if arrival - self.lastEnv.get(channel, 0) < ENV_EVERY:
                    continue
                self.lastEnv[channel] = arrival
            print("  " + km.brief(event), flush=True)

    def until(self, deadline=None, done=lambda: False):
        while not done() and (deadline is None or time.monotonic() < deadline):
            with self.t.cond:
                if len(self.t.events) == self.shown and not self.t.eof:
                    self.t.cond.wait(0.2)
            self.pump()
            if self.t.eof:
                break
        self.pump()


def printTranscript(transcriber):
    lines = km.transcript([e for _, e in transcriber.events])
    print("\nTranscript")
    print("\n".join(lines) if lines else "(nothing was recognised)")
    for line in transcriber.badLines:
        print("not an event: %r" % line)
    if transcriber.stderr:
        print(transcriber.stderr.decode(errors="replace"), file=sys.stderr)


def live(binary):
    print("Transcribing this machine's microphone (Me) and system audio (others).")
    print('Press Ctrl-C or type "stop" and Enter to finish.\n')
    t = km.Transcriber(binary)

    def forward():
        try:
            for line in sys.stdin:
                t.send(line)
            t.closeInput()
        except (BrokenPipeError, ValueError, OSError):
            pass

    threading.Thread(target=forward, daemon=True).start()
    shower = Shower(t)
    try:
        shower.until()
    except KeyboardInterrupt:
        t.signal(signal.SIGTERM)
        shower.until(time.monotonic() + 20)
    code = t.finish()
    printTranscript(t)
    return code


def private(binary):
    meeting = km.fullMeeting()
    print(f"No audio server here: a private one plays a recorded meeting of {meeting.seconds:.0f} s")
    print("(LibriVox readings as others, two recorded voices as Me; the microphone also hears the")
    print("loudspeakers 120 ms late, as on a laptop without a headset, and the echo is cancelled).\n")
    with km.PrivateServer() as server:
        t = km.Transcriber(binary, server)
        shower = Shower(t)
        players = []
        try:
            shower.until(time.monotonic() + 30, lambda: t.of("status", status="listening"))
            if t.of("status", status="listening"):
                players, startAt = km.playMeeting(server, meeting, echo=km.Echo())
                shower.until(startAt + meeting.seconds + 2.0)
                t.send("stop\n")
            shower.until(time.monotonic() + 20)
        except KeyboardInterrupt:
            t.signal(signal.SIGTERM)
            shower.until(time.monotonic() + 20)
        finally:
            for p in players:
                p.stop()
            code = t.finish()
        printTranscript(t)
        return code


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    # Ctrl-C, a closed terminal or a kill all end the run the clean way: a stop request, the
    # transcript, and the private server gone.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)
    binary = sys.argv[1]
    reachable = "--private" not in sys.argv and subprocess.run(
        ["pactl", "info"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    code = live(binary) if reachable else private(binary)
    sys.exit(code)


if __name__ == "__main__":
    main()
