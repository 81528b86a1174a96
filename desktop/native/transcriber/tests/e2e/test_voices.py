#!/usr/bin/env python3
"""End-to-end test of the voice labels of "others": three remote voices take turns through the
real binary on a private PulseAudio server.

Usage: test_voices.py BINARY [unittest arguments, e.g. VoiceLabels]
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import kvmeeting as km

BINARY = None

# Two synthetic talkers of different sex and pitch beside the LibriVox reader.
SAID = {
    "low": ("en-gb+m1", 40, 140, ["we should move the review to thursday afternoon",
                                  "the numbers for march are finally in the shared folder"]),
    "high": ("en-us+f4", 75, 160, ["i can take the customer call tomorrow morning",
                                   "please send me the draft before the end of the day"]),
}


def synthesise(voice, pitch, speed, text, work):
    raw = os.path.join(work, "espeak.wav")
    out = os.path.join(work, "clip.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-w", raw, text], check=True)
    subprocess.run(["sox", "-V1", raw, "-b", "16", "-c", "1", out, "rate", "-v", str(km.RATE), "vol", "0.5"],
                   check=True)
    return km.loadWav(out)


class VoiceLabels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix="kv-voices-") as work:
            clips = {name: [km.Clip(f"{name}{i}", "others", synthesise(v, p, s, text, work), text)
                            for i, text in enumerate(texts)]
                     for name, (v, p, s, texts) in SAID.items()}
        reader = [km.othersClip(km.LIBRIVOX_IDS[0]), km.othersClip(km.LIBRIVOX_IDS[2])]
        turns = [reader[0], clips["low"][0], clips["high"][0], reader[1], clips["high"][1], clips["low"][1]]
        cls.who = {clip.name: name for name, list_ in clips.items() for clip in list_}
        cls.who.update({clip.name: "reader" for clip in reader})
        cls.meeting = km.Meeting(turns, gap=0.6, lead=1.0, tail=2.5)
        cls.server = km.PrivateServer().start()
        cls.t = km.Transcriber(BINARY, cls.server, [])
        try:
            if cls.t.waitForStatus("listening", 20) is None:
                raise AssertionError("no listening: %r" % (cls.t.events,))
            players, cls.startAt = km.playMeeting(cls.server, cls.meeting)
            for p in players:
                p.wait(cls.meeting.seconds + 10)
            cls.t.send("stop\n")
            cls.code = cls.t.finish(20)
        finally:
            cls.t.kill()
            cls.server.stop()

    def speakerAt(self, seconds):
        """Who was playing at an event time, or None between turns."""
        at = self.t.spawnedAt + seconds - self.startAt
        for clip, start, end in self.meeting.turns:
            if start <= at <= end:
                return self.who[clip.name]
        return None

    def test_every_segment_of_others_carries_a_voice_and_no_segment_of_me_does(self):
        self.assertEqual(self.code, 0)
        others = self.t.segments("others")
        self.assertTrue(others)
        for _, e in others:
            self.assertIsInstance(e.get("voice"), int, e)
            self.assertGreaterEqual(e["voice"], 1, e)
        for _, e in self.t.segments("Me"):
            self.assertNotIn("voice", e)

    def test_each_voice_gets_its_own_number_and_keeps_it(self):
        # Each final's midpoint tells whose turn it is; a loaded machine may play a turn a little
        # late, so finals whose midpoint falls between turns are left out.
        held = {}  # (voice, speaker) -> seconds of final segments
        for _, e in self.t.segments("others", final=True):
            speaker = self.speakerAt((e["start"] + e["end"]) / 2)
            if speaker is not None:
                key = (e["voice"], speaker)
                held[key] = held.get(key, 0) + e["end"] - e["start"]
        total = sum(held.values())
        self.assertGreater(total, 0)
        # The voice each speaker was labelled with most: three speakers, three numbers.
        mostOf = {}
        for speaker in ("reader", "low", "high"):
            ranked = sorted(((s, v) for (v, who), s in held.items() if who == speaker), reverse=True)
            self.assertTrue(ranked, f"no final of {speaker}: {held}")
            mostOf[speaker] = ranked[0][1]
        self.assertEqual(len(set(mostOf.values())), 3, held)
        # A voice may be split while the labeller first learns it, but most of each speaker's
        # words carry that speaker's own number.
        right = sum(s for (v, who), s in held.items() if mostOf[who] == v)
        self.assertGreaterEqual(right / total, 2 / 3, held)

    def test_numbers_come_in_order_of_first_appearance(self):
        seen = []
        for _, e in self.t.segments("others"):
            if e["voice"] not in seen:
                seen.append(e["voice"])
        self.assertEqual(seen, list(range(1, len(seen) + 1)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = sys.argv.pop(1)
    unittest.main()
