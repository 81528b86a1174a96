"""The demo's live view of the transcriber's events: what a person watching a meeting wants to see.

Three forms, chosen by the demo:
- terminal: finals, statuses and errors scroll as transcript lines; below them a live area of one
  line per speaker (a level meter and the speaker's volatile text) is rewritten in place with ANSI
  cursor movements, so a sentence being recognised does not fill the screen;
- plain (standard output is not a terminal, a log): the same transcript lines and a level line per
  meter every few seconds; no volatile text (a log of every hypothesis drowns the finals) and no
  control codes;
- json: every event as the transcriber wrote it.
"""

import json

from kvmeeting import finalLine

SPEAKERS = ("Me", "others")
METER_OF = {"mic": "Me", "far": "others"}
SILENCE = -9.21  # ln RMS of digital silence as the meter writes it: 0.5 * ln(1e-8)
LOUD = -1.5  # ln RMS of a loud voice near full scale
METER_CELLS = 10
PLAIN_LEVEL_EVERY = 2.0  # seconds of audio between the level lines of one meter in plain form


def meter(values):
    """A small bar for the loudest 20 ms frame of an envelope event: "[####......]"."""
    peak = max(values) if values else SILENCE
    share = (peak - SILENCE) / (LOUD - SILENCE)
    filled = max(0, min(METER_CELLS, round(share * METER_CELLS)))
    return "[" + "#" * filled + "." * (METER_CELLS - filled) + "]"


def statusLine(event):
    """A short readable line for a status or an error event."""
    if event.get("type") == "error":
        text = "error: " + str(event.get("error"))
        if event.get("channel"):
            text += f" ({event['channel']})"
        if event.get("degraded"):
            text += f", going on without {event['degraded'].removeprefix('no-').replace('-', ' ')}"
        return text
    status = event.get("status")
    if status == "locale":
        asked = event.get("requested")
        return f"speech model {event.get('locale')}" + (
            f" (asked for {asked})" if asked and asked != event.get("locale") else "")
    if status == "listening":
        return "listening to the microphone" + (" and the system audio" if event.get("system") else " only")
    if status == "downloading-model":
        return f"installing the speech model for {event.get('channel')}"
    if status == "capture-resumed":
        return f"{event.get('channel')} capture resumed after {event.get('gap', 0):.1f} s without audio"
    if status == "audio-dump":
        return f"audio dump closed (first sample heard at {event.get('startOffset', 0):.2f} s)"
    if status == "audio-dump-capped":
        return f"audio dump full at {event.get('bytes')} bytes"
    return str(status)


class LiveView:
    """Turns events into text on `out`. `form` is "terminal", "plain" or "json"; `width` (columns, or
    a function that tells the terminal's width now) bounds the live lines of the terminal form,
    which must not wrap for the cursor arithmetic to hold."""

    def __init__(self, out, form, width=80, notes=None):
        """`notes` takes the demo's own lines in json form (they would break a JSON Lines stream)."""
        self.out = out
        self.notes = notes
        self.form = form
        self.width = width if callable(width) else lambda: width
        self.volatile = {speaker: "" for speaker in SPEAKERS}
        self.level = {speaker: meter([]) for speaker in SPEAKERS}
        self.liveShown = 0  # lines of the live area now on the screen
        self.nextLevel = {}  # plain form: the meter time of the next level line, per channel

    def note(self, text):
        """A line of the demo's own: what it is doing."""
        if self.form != "json":
            self.lines([text])
        elif self.notes is not None:
            self.notes.write(text + "\n")
            self.notes.flush()

    def event(self, event):
        if self.form == "json":
            self.out.write(json.dumps(event, separators=(",", ":"), ensure_ascii=False) + "\n")
            self.out.flush()
            return
        kind = event.get("type")
        if kind == "segment":
            self.segment(event)
        elif kind == "env":
            self.envelope(event)
        elif kind in ("status", "error"):
            self.lines(["-- " + statusLine(event)])
        else:
            self.lines([json.dumps(event, separators=(",", ":"))])

    def segment(self, event):
        speaker = event.get("speaker")
        if event.get("final"):
            # The final stands for the speaker's volatile text: it is replaced, not kept.
            self.volatile[speaker] = ""
            self.lines([finalLine(event)])
            return
        text = str(event.get("text", ""))
        if self.form == "terminal" and text != self.volatile.get(speaker):
            self.volatile[speaker] = text
            self.drawLive()

    def envelope(self, event):
        channel = event.get("channel")
        speaker = METER_OF.get(channel, channel)
        self.level[speaker] = meter(event.get("e") or [])
        if self.form == "terminal":
            self.drawLive()
            return
        t0 = event.get("t0", 0)
        if t0 >= self.nextLevel.get(channel, 0):
            self.nextLevel[channel] = t0 + PLAIN_LEVEL_EVERY
            self.lines([f"level {channel} {self.level[speaker]} at {t0:.1f} s"])

    def finish(self):
        """Clears the live area: what stays on the screen is the transcript."""
        if self.form == "terminal":
            self.eraseLive()
            self.out.flush()

    # Terminal form: permanent lines go above the live area, which is erased and drawn again.

    def liveLines(self):
        width = max(20, self.width())
        lines = []
        for speaker in SPEAKERS:
            line = f"{speaker:>6} {self.level[speaker]} {self.volatile[speaker]}"
            lines.append(line if len(line) < width else "..." + line[-(width - 4):])
        return lines

    def eraseLive(self):
        if self.liveShown:
            self.out.write(f"\r\x1b[{self.liveShown}A\x1b[J")
            self.liveShown = 0

    def drawLive(self):
        self.eraseLive()
        lines = self.liveLines()
        self.out.write("".join(line + "\n" for line in lines))
        self.liveShown = len(lines)
        self.out.flush()

    def lines(self, lines):
        self.eraseLive()
        self.out.write("".join(line + "\n" for line in lines))
        if self.form == "terminal":
            self.drawLive()
        else:
            self.out.flush()
