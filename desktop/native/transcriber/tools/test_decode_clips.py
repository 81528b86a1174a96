#!/usr/bin/env python3
"""kv_decode_clips keeps each clip's results apart by its path, never by its name alone.

Usage: test_decode_clips.py KV_DECODE_CLIPS TESTDATA [unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None
TESTDATA = None

# Two LibriVox clips of pocketsphinx-testdata, each with a word the other lacks.
CLIPS = {
    "sense_and_sensibility_01_austen_64kb-0880.wav": "young",  # "he was not an ill disposed young man"
    "sense_and_sensibility_01_austen_64kb-0890.wav": "selfish",  # "... rather selfish is to be ill disposed"
}


class ClipIds(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kv-decode-clips-")
        self.addCleanup(shutil.rmtree, self.work)
        # The same file name in two folders, holding different speech.
        self.paths = []
        for folder, (name, _) in zip(("a", "b"), CLIPS.items()):
            os.makedirs(os.path.join(self.work, folder))
            path = os.path.join(self.work, folder, "clip.wav")
            shutil.copy(os.path.join(TESTDATA, "librivox", name), path)
            self.paths.append(path)

    def run_tool(self, *args):
        # Each clip's words tell the two apart; what the noise suppressor makes of them is not
        # what this tests.
        return subprocess.run([TOOL, "--noise-suppression", "off", *args], capture_output=True, text=True)

    def hypotheses(self, out):
        lines = {}
        for line in out.splitlines():
            text, _, rest = line.rpartition(" (")
            self.assertNotIn(rest[:-1], lines, out)
            lines[rest[:-1]] = text
        return lines

    def test_same_name_in_two_folders_is_scored_apart(self):
        for mode in ([], ["--joined"]):
            with self.subTest(mode=mode):
                done = self.run_tool(*mode, "--root", self.work, *self.paths)
                self.assertEqual(done.returncode, 0, done.stderr)
                hyps = self.hypotheses(done.stdout)
                self.assertEqual(sorted(hyps), ["a-clip", "b-clip"])
                young, selfish = CLIPS.values()
                self.assertIn(young, hyps["a-clip"].split())
                self.assertNotIn(selfish, hyps["a-clip"].split())
                self.assertIn(selfish, hyps["b-clip"].split())
                self.assertNotIn(young, hyps["b-clip"].split())

    def test_ids_that_would_merge_are_refused(self):
        same = os.path.join(self.work, "a", "..", "a", "clip.wav")
        for args in ([*self.paths], ["--root", self.work, self.paths[0], same]):
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                self.assertIn("would both be scored as", done.stderr)


if __name__ == "__main__":
    TOOL, TESTDATA = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
