#!/usr/bin/env python3
"""Unit tests of the demo's live view (liveview.py): what each form leaves on the screen or in a
log for a given stream of events. No binary and no audio server.

Usage: test_liveview.py [unittest arguments]
"""

import io
import json
import re
import unittest

import liveview as lv

CONTROL = re.compile(r"\x1b\[(\d*)([A-Za-z])")


def screen(output):
    """The lines a terminal shows after `output`, for the controls the view uses: carriage return,
    line feed (the terminal's own CR LF), cursor up and erase to the end of the screen."""
    rows, row, col = [""], 0, 0
    pos = 0
    while pos < len(output):
        control = CONTROL.match(output, pos)
        if control:
            count, verb = int(control.group(1) or 1), control.group(2)
            if verb == "A":
                row = max(0, row - count)
            elif verb == "J":
                rows = rows[:row] + [rows[row][:col]]
            else:
                raise AssertionError("unexpected control " + control.group(0))
            pos = control.end()
            continue
        ch = output[pos]
        pos += 1
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row, col = row + 1, 0
            if row == len(rows):
                rows.append("")
        else:
            line = rows[row].ljust(col)
            rows[row] = line[:col] + ch + line[col + 1:]
            col += 1
    return rows[:-1] if rows[-1] == "" else rows


def segment(speaker, text, final, start=1.0):
    return {"type": "segment", "speaker": speaker, "text": text, "final": final, "start": start,
            "end": start + 1}


def env(channel, t0, value):
    return {"type": "env", "channel": channel, "t0": t0, "e": [value] * 25}


MEETING = [
    {"type": "status", "status": "locale", "locale": "en-US", "requested": "en-US"},
    {"type": "status", "status": "listening", "system": True},
    env("mic", 0.5, -2.0),
    segment("Me", "go", False),
    segment("Me", "go for", False),
    env("far", 0.5, lv.SILENCE),
    segment("others", "he", False, 4.0),
    segment("Me", "go forward ten meters", True, 2.4),
    segment("others", "he was", False, 4.0),
]


def render(form, events, width=80, finish=False):
    out = io.StringIO()
    view = lv.LiveView(out, form, width)
    for event in events:
        view.event(event)
    if finish:
        view.finish()
    return out.getvalue()


class TerminalForm(unittest.TestCase):
    def test_volatile_text_is_rewritten_in_place_below_the_transcript(self):
        shown = screen(render("terminal", MEETING))
        self.assertEqual(shown[:3], ["-- speech model en-US", "-- listening to the microphone and the system audio",
                                     "[00:02] Me: go forward ten meters"])
        live = shown[3:]
        self.assertEqual(len(live), 2, shown)
        self.assertRegex(live[0], r"^ +Me \[#+\.*\] $", "the final replaced Me's volatile text")
        self.assertRegex(live[1], r"^others \[\.{10}\] he was$")

    def test_finish_leaves_only_the_transcript(self):
        shown = screen(render("terminal", MEETING, finish=True))
        self.assertEqual(shown[-1], "[00:02] Me: go forward ten meters")
        self.assertEqual(len(shown), 3)

    def test_live_lines_never_wrap(self):
        for width in (20, 40, 100):
            with self.subTest(width=width):
                shown = screen(render("terminal", [segment("others", "word " * 60, False)], width))
                self.assertTrue(all(len(line) < width for line in shown), shown)
                self.assertTrue(shown[-1].endswith("word "), shown)

    def test_live_lines_follow_a_resized_terminal(self):
        out, columns = io.StringIO(), [100]
        view = lv.LiveView(out, "terminal", lambda: columns[0])
        view.event(segment("others", "word " * 60, False))
        columns[0] = 30
        view.event(segment("others", "word " * 61, False))
        self.assertTrue(all(len(line) < 30 for line in screen(out.getvalue())), screen(out.getvalue()))


class PlainForm(unittest.TestCase):
    def test_no_control_codes_and_no_volatile_text(self):
        text = render("plain", MEETING, finish=True)
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\r", text)
        self.assertIn("[00:02] Me: go forward ten meters\n", text)
        self.assertNotIn("he was", text)

    def test_level_lines_are_thinned_per_meter(self):
        events = [env(channel, 0.5 * i, -3.0) for i in range(10) for channel in ("mic", "far")]
        text = render("plain", events)
        for channel in ("mic", "far"):
            times = re.findall(rf"^level {channel} \[#+\.*\] at ([\d.]+) s$", text, re.M)
            self.assertEqual(times, ["0.0", "2.0", "4.0"], text)


class JsonForm(unittest.TestCase):
    def test_every_event_as_one_json_line_and_notes_elsewhere(self):
        out, notes = io.StringIO(), io.StringIO()
        view = lv.LiveView(out, "json", notes=notes)
        view.note("starting")
        events = MEETING + [segment("others", "naïve", True)]
        for event in events:
            view.event(event)
        self.assertEqual([json.loads(line) for line in out.getvalue().splitlines()], events)
        self.assertEqual(notes.getvalue(), "starting\n")


class Lines(unittest.TestCase):
    def test_meter(self):
        cases = [([], "[..........]"), ([lv.SILENCE], "[..........]"), ([lv.LOUD], "[##########]"),
                 ([0.0], "[##########]"), ([-20.0], "[..........]"),
                 ([lv.SILENCE, (lv.SILENCE + lv.LOUD) / 2], "[#####.....]")]
        for values, bar in cases:
            with self.subTest(values=values):
                self.assertEqual(lv.meter(values), bar)

    def test_status_and_error_lines(self):
        cases = [
            ({"type": "status", "status": "locale", "locale": "en-US", "requested": "de-DE"},
             "speech model en-US (asked for de-DE)"),
            ({"type": "status", "status": "listening", "system": False}, "listening to the microphone only"),
            ({"type": "status", "status": "capture-resumed", "channel": "others", "gap": 2.04},
             "others capture resumed after 2.0 s without audio"),
            ({"type": "status", "status": "stopped"}, "stopped"),
            ({"type": "error", "error": "system-audio-unavailable", "degraded": "no-system-audio", "fatal": False},
             "error: system-audio-unavailable, going on without system audio"),
            ({"type": "error", "error": "speech-recognition-failed: x", "channel": "Me", "fatal": False},
             "error: speech-recognition-failed: x (Me)"),
            ({"type": "error", "error": "audio server: Connection refused"}, "error: audio server: Connection refused"),
        ]
        for event, line in cases:
            with self.subTest(event=event):
                self.assertEqual(lv.statusLine(event), line)


if __name__ == "__main__":
    unittest.main()
