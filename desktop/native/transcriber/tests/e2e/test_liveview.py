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

    def test_live_lines_never_wrap_and_keep_the_speaker(self):
        text = " ".join(f"word{i}" for i in range(60))
        for width in (8, 12, 16, 20, 24, 25, 30, 40, 80, 100, 500):
            with self.subTest(width=width):
                shown = screen(render("terminal", [env("mic", 0.0, -3.0), segment("others", text, False)], width))
                self.assertTrue(all(len(line) < width for line in shown), shown)
                live = dict(zip(("Me", "others"), shown))
                for speaker, line in live.items():
                    self.assertEqual(line.split()[0], speaker, shown)
                if width >= 25:
                    self.assertIn("[", live["Me"], "the meter fits")
                shownText = re.sub(r"^ *others (\[[#.]+\] )?", "", live["others"])
                if width >= 500:
                    self.assertEqual(shownText, text)
                elif width >= 16:
                    self.assertTrue(shownText.startswith("...") and text.endswith(shownText[3:]), shown)
                    self.assertGreater(len(shownText), 3, "some of the text shows")

    def test_live_lines_follow_a_resized_terminal(self):
        out, columns = io.StringIO(), [100]
        view = lv.LiveView(out, "terminal", lambda: columns[0])
        view.event(segment("others", "word " * 60, False))
        columns[0] = 30
        view.event(segment("others", "word " * 61, False))
        self.assertTrue(all(len(line) < 30 for line in screen(out.getvalue())), screen(out.getvalue()))


FINAL = re.compile(r"^\[\d\d:\d\d\] (Me|others): (.+)$", re.M)


def finalsShown(form, events):
    """The final lines on the screen (or in the log) after `events`, top to bottom."""
    output = render(form, events)
    text = "\n".join(screen(output)) if form == "terminal" else output
    return [m.group(0) for m in FINAL.finditer(text)]


class FinalsInTimeOrder(unittest.TestCase):
    """The two speakers' recognisers finish independently: a final waits for an earlier utterance of
    the other speaker that is still volatile, and never longer than that utterance lives."""

    ME_EARLY = segment("Me", "good morning", False, 1.0)
    OTHERS_LATER = segment("others", "hello there", True, 3.0)
    ME_FINAL = segment("Me", "good morning", True, 1.0)
    ORDERED = ["[00:01] Me: good morning", "[00:03] others: hello there"]

    def test_finals_shown_by_start(self):
        cases = [
            ("held while the earlier utterance is volatile", [self.ME_EARLY, self.OTHERS_LATER], []),
            ("shown in order once it is final", [self.ME_EARLY, self.OTHERS_LATER, self.ME_FINAL], self.ORDERED),
            ("a later volatile holds nothing back",
             [segment("Me", "good", False, 5.0), self.OTHERS_LATER], [self.ORDERED[1]]),
            ("the same speaker's volatile holds nothing back",
             [segment("others", "more", False, 1.0), self.OTHERS_LATER], [self.ORDERED[1]]),
            ("released when the earlier utterance goes stale",
             [self.ME_EARLY, self.OTHERS_LATER, env("mic", lv.STALE_AFTER, -3.0)], [self.ORDERED[1]]),
            ("still held before it is stale",
             [self.ME_EARLY, self.OTHERS_LATER, env("mic", lv.STALE_AFTER - 0.6, -3.0)], []),
            ("released at stopped, before the stopped line",
             [self.ME_EARLY, self.OTHERS_LATER, {"type": "status", "status": "stopped"}], [self.ORDERED[1]]),
            ("three finals out of order",
             [self.ME_EARLY, segment("others", "then", False, 2.0), segment("others", "later", True, 4.0),
              segment("others", "then", True, 2.0), self.ME_FINAL],
             [self.ORDERED[0], "[00:02] others: then", "[00:04] others: later"]),
        ]
        for name, events, finals in cases:
            for form in ("plain", "terminal"):
                with self.subTest(name, form=form):
                    self.assertEqual(finalsShown(form, events), finals)

    def test_stopped_follows_the_released_finals(self):
        log = render("plain", [self.ME_EARLY, self.OTHERS_LATER, {"type": "status", "status": "stopped"}])
        self.assertEqual(log.splitlines(), [self.ORDERED[1], "-- stopped"])

    def test_a_held_final_stays_in_view_and_finish_shows_it(self):
        events = [self.ME_EARLY, self.OTHERS_LATER]
        live = screen(render("terminal", events))
        self.assertRegex(live[-1], r"^others \[\.+\] hello there$")
        self.assertEqual(screen(render("terminal", events, finish=True)), [self.ORDERED[1]])
        self.assertEqual(render("plain", events, finish=True).splitlines(), [self.ORDERED[1]])


class StaleVolatileText(unittest.TestCase):
    """A volatile text that no final follows leaves the screen once the audio has moved on."""

    def test_cleared_after_the_audio_moves_on(self):
        ghost = segment("Me", "ghost", False, 0.2)
        cases = [
            ("fresh", [env("mic", 0.0, -3.0), ghost, env("mic", lv.STALE_AFTER - 0.6, -9.0)], True),
            ("stale", [env("mic", 0.0, -3.0), ghost, env("far", lv.STALE_AFTER, -9.0)], False),
            ("kept fresh by its updates",
             [ghost, env("mic", lv.STALE_AFTER - 0.6, -3.0), segment("Me", "ghost", False, 0.2),
              env("mic", 2 * lv.STALE_AFTER - 1.2, -3.0)], True),
            ("the other speaker's text stays",
             [ghost, segment("others", "real words", False, 0.5), env("mic", lv.STALE_AFTER - 0.6, -3.0),
              segment("others", "real words now", False, 0.5), env("mic", lv.STALE_AFTER, -3.0)], False),
        ]
        for name, events, shown in cases:
            with self.subTest(name):
                live = screen(render("terminal", events))
                self.assertEqual("ghost" in live[0], shown, live)
                self.assertEqual(live[0].split()[0], "Me")
        live = screen(render("terminal", cases[-1][1]))
        self.assertTrue(live[1].endswith("real words now"), live)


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
