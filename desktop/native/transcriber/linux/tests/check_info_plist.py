#!/usr/bin/env python3
"""The property list embedded in the transcriber: extracted from its ELF section with objcopy, as a
reader of the binary would, also from a stripped copy, and parsed as a plist.

Usage: check_info_plist.py BINARY INFO_PLIST
"""

import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

SECTION = ".kv_info_plist"
EXPECTED = {
    "CFBundleIdentifier": "com.kestrava.KestravaTranscriber",
    "CFBundleName": "KestravaTranscriber",
    "CFBundleExecutable": "KestravaTranscriber",
    "NSSpeechRecognitionUsageDescription": "Kestrava transcribes your meetings on-device using on-device"
                                           " speech recognition \u2014 no audio leaves your Mac.",
    "NSMicrophoneUsageDescription": "Kestrava records your meetings so it can transcribe and summarize"
                                    " them on-device.",
}
BINARY = SOURCE = None


def extract(binary, tmp):
    out = os.path.join(tmp, "section")
    subprocess.run(["objcopy", "-O", "binary", "--only-section=" + SECTION, binary, out], check=True)
    with open(out, "rb") as f:
        return f.read()


class EmbeddedPropertyList(unittest.TestCase):
    def test_section_holds_exactly_the_property_list(self):
        with tempfile.TemporaryDirectory(prefix="kv-plist-") as tmp:
            data = extract(BINARY, tmp)
        self.assertEqual(plistlib.loads(data, fmt=plistlib.FMT_XML), EXPECTED)
        with open(SOURCE, "rb") as f:
            self.assertEqual(data, f.read(), "the section is not the build's Info.plist")

    def test_section_survives_stripping(self):
        with tempfile.TemporaryDirectory(prefix="kv-plist-") as tmp:
            stripped = os.path.join(tmp, "stripped")
            subprocess.run(["strip", "--strip-all", "-o", stripped, BINARY], check=True)
            self.assertEqual(plistlib.loads(extract(stripped, tmp)), EXPECTED)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BINARY, SOURCE = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
