#!/usr/bin/env python3
"""End-to-end test of the requested locale the real binary reports under the environment's locale
settings. No audio server is needed: the "locale" status comes before any capture.

Usage: test_locale.py BINARY [unittest arguments, e.g. PosixLocale]
"""

import os
import sys
import tempfile
import unittest

import kvmeeting as km

BINARY = None
LOCALE_VARIABLES = ("LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "LANGUAGE")


class PosixLocale(unittest.TestCase):
    def test_c_and_posix_locales_are_requested_as_plain_en_us(self):
        cases = [
            ({"LANG": "C"}, "en-US"),
            ({"LC_ALL": "POSIX"}, "en-US"),
            ({"LANG": "C.UTF-8"}, "en-US"),
            ({}, "en-US"),
            ({"LANG": "de_DE.UTF-8"}, "de-DE"),
        ]
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp:
            config = os.path.join(tmp, "client.conf")
            with open(config, "w") as f:
                f.write("autospawn = no\n")
            base = {k: v for k, v in os.environ.items() if k not in LOCALE_VARIABLES}
            base.update(PULSE_SERVER="unix:" + os.path.join(tmp, "nothing-here"), PULSE_CLIENTCONFIG=config)
            for settings, requested in cases:
                with self.subTest(settings=settings):
                    server = type("Unreachable", (), {"env": dict(base, **settings)})()
                    with km.Transcriber(BINARY, server) as t:
                        locale = t.waitForStatus("locale", 20)
                    self.assertIsNotNone(locale, t.events)
                    self.assertEqual(locale["requested"], requested)
                    self.assertEqual(locale["locale"], "en-US")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
