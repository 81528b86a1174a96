"""The demo's live view of the transcriber's events: what a person watching a meeting wants to see.

Three forms, chosen by the demo:
- terminal: finals, statuses and errors scroll as transcript lines; below them a live area of one
  line per speaker (a level meter and the speaker's volatile text, its end kept when the terminal
  is too narrow) is rewritten in place with ANSI cursor movements, so a sentence being recognised
  does not fill the screen;
- plain (standard output is not a terminal, a log): the same transcript lines and a level line per
  meter every few seconds; no volatile text (a log of every hypothesis drowns the finals) and no
  control codes;
- json: every event as the transcriber wrote it.

Finals are shown in the order of their start, not of their arrival: the two speakers' recognisers
run side by side, so one may finish a later utterance before the other finishes an earlier one.
A volatile text that no final follows (an utterance the recogniser dropped as noise) is cleared
once it is stale instead of waiting for the speaker's next segment.
"""

import json

from kvmeeting import finalLine

SPEAKERS = ("Me", "others")
METER_OF = {"mic": "Me", "far": "others"}
SILENCE = -9.21  # ln RMS of digital silence as the meter writes it: 0.5 * ln(1e-8)
LOUD = -1.5  # ln RMS of a loud voice near full scale
METER_CELLS = 10
PLAIN_LEVEL_EVERY = 2.0  # seconds of audio between the level lines of one meter in plain form
# Seconds of audio after which a volatile text that nothing replaced is dropped. An utterance ends
# at 0.3 s of silence and a changing hypothesis is written every 0.2 s, so a text left alone this
# long belongs to an utterance that ended without a final.
STALE_AFTER = 2.0


def meter(values):
    """A small bar for the loudest 20 ms frame of an envelope event: "[####......]"."""
    peak = max(values) if values else SILENCE
    share = (peak - SILENCE) / (LOUD - SILENCE)
    filled = max(0, min(METER_CELLS, round(share * METER_CELLS)))
    return "[" + "#" * filled + "." * (METER_CELLS - filled) + "]"


def liveLine(speaker, bar, text, width):
    """One line of the live area, shorter than `width` so that it never wraps: the speaker's name
    always shows, then the meter if there is room, then as much of the end of the text as fits
    (its newest words)."""
    room = width - 1
    head = f"{speaker:>6} {bar} "
    if len(head) + 4 > room:
        head = speaker + " "
    if len(head) > room:
        return speaker[:max(0, room)]
    room -= len(head)
    if len(text) > room:
        text = "..." + text[len(text) - room + 3:] if room > 3 else ""
    return head + text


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
        self.volatileStart = {}  # speaker -> start of the volatile text now in flight
        self.volatileSeen = {}  # speaker -> the audio clock when its volatile text last came
        self.clock = 0.0  # the end of the latest envelope: how far the audio has come
        self.held = []  # finals not shown yet, by start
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
            if event.get("status") == "stopped":
                # Every final is written by now; a volatile text still in flight never gets one.
                self.dropVolatile(list(self.volatileStart))
                self.release(everything=True)
            self.lines(["-- " + statusLine(event)])
        else:
            self.lines([json.dumps(event, separators=(",", ":"))])

    def segment(self, event):
        speaker = event.get("speaker")
        if event.get("final"):
            # The final stands for the speaker's volatile text: it is replaced, not kept.
            self.dropVolatile([speaker])
            at = sum(1 for held in self.held if held.get("start", 0) <= event.get("start", 0))
            self.held.insert(at, event)
            if not self.release() and self.form == "terminal":
                self.drawLive()
            return
        text = str(event.get("text", ""))
        self.volatileStart[speaker] = event.get("start", 0)
        self.volatileSeen[speaker] = self.clock
        changed = text != self.volatile.get(speaker)
        self.volatile[speaker] = text
        if self.form == "terminal" and changed:
            self.drawLive()

    def dropVolatile(self, speakers):
        for speaker in speakers:
            self.volatile[speaker] = ""
            self.volatileStart.pop(speaker, None)
            self.volatileSeen.pop(speaker, None)

    def release(self, everything=False):
        """Shows the held finals that no earlier utterance can precede any more; True if any.

        A final waits while another speaker has a volatile text that started before it: that
        utterance's final is still to come and goes first. Nothing waits for long, as a volatile
        text ends with its final or goes stale."""
        shown = []
        while self.held:
            first = self.held[0]
            if not everything and any(
                    speaker != first.get("speaker") and start < first.get("start", 0)
                    for speaker, start in self.volatileStart.items()):
                break
            shown.append(finalLine(self.held.pop(0)))
        if shown:
            self.lines(shown)
        return bool(shown)

    def envelope(self, event):
        channel = event.get("channel")
        speaker = METER_OF.get(channel, channel)
        self.level[speaker] = meter(event.get("e") or [])
        self.clock = max(self.clock, event.get("t0", 0) + 0.02 * len(event.get("e") or []))
        stale = [speaker for speaker, seen in self.volatileSeen.items() if self.clock - seen >= STALE_AFTER]
        self.dropVolatile(stale)
        released = stale and self.release()
        if self.form == "terminal":
            if not released:
                self.drawLive()
            return
        t0 = event.get("t0", 0)
        if t0 >= self.nextLevel.get(channel, 0):
            self.nextLevel[channel] = t0 + PLAIN_LEVEL_EVERY
            self.lines([f"level {channel} {self.level[speaker]} at {t0:.1f} s"])

    def finish(self):
        """Shows the finals still held and clears the live area: what stays on the screen is the
        transcript."""
        if self.form == "json":
            return
        self.dropVolatile(list(self.volatileStart))
        self.release(everything=True)
        if self.form == "terminal":
            self.eraseLive()
            self.out.flush()

    # Terminal form: permanent lines go above the live area, which is erased and drawn again.

    def liveLines(self):
        lines = []
        for speaker in SPEAKERS:
            # A final held back stays in view where its volatile text was until it is shown.
            text = self.volatile[speaker] or next(
                (str(e.get("text", "")) for e in reversed(self.held) if e.get("speaker") == speaker), "")
            lines.append(liveLine(speaker, self.level[speaker], text, self.width()))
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
