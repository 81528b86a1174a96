#!/usr/bin/env python3
"""The events' JSON Schema: a valid draft 2020-12 schema whose examples cover every event and
validate, that tolerates keys it does not know, and that rejects malformed events; and the kit's
reader, which fails an end-to-end test on a line that does not validate.

Usage: test_schema.py [unittest arguments]
"""

import copy
import json
import os
import sys
import tempfile
import unittest

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_PATH = os.path.join(HERE, "events.schema.json")
sys.path.insert(0, os.path.join(HERE, "..", "pykit"))
from kvmeeting.transcriber import InvalidOutput, Transcriber  # noqa: E402
with open(SCHEMA_PATH, encoding="utf-8") as f:
    SCHEMA = json.load(f)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)
EXAMPLES = SCHEMA["examples"]


def example(type_, **keys):
    """A copy of the first example of that type whose keys include `keys`."""
    for e in EXAMPLES:
        if e["type"] == type_ and all(e.get(k) == v for k, v in keys.items()):
            return copy.deepcopy(e)
    raise LookupError((type_, keys))


def changed(event, **keys):
    event = copy.deepcopy(event)
    event.update(keys)
    return event


def without(event, *keys):
    return {k: v for k, v in event.items() if k not in keys}


LOCALE = example("status", status="locale")
LISTENING = example("status", status="listening")
CAPPED = example("status", status="audio-dump-capped")
DUMPED = example("status", status="audio-dump")
RESUMED = example("status", status="capture-resumed")
DOWNLOADING = example("status", status="downloading-model")
START_FAILED = example("error", code="start-failed")
NOT_AUTHORIZED = example("error", code="speech-not-authorized")
OPEN_FAILED = example("error", code="dump-open-failed")
WRITE_FAILED = example("error", code="dump-write-failed")
SYSTEM_FAILED = example("error", code="no-system-audio-device")
UNAVAILABLE = example("error", code="system-audio-unavailable")
INTERRUPTED = example("error", code="capture-interrupted", channel="others")
NO_DISPLAY = example("error", code="no-display")
RECOGNITION = example("error", code="recognition-failed")
UNKNOWN_OPTION = example("error", code="unknown-option")
VOLATILE = example("segment", final=False)
FINAL = example("segment", final=True)
ENV = example("env")
DEVICE = example("device")

# (what is wrong, event): each one valid event with one fault.
MALFORMED = [
    ("not an object", ["status", "stopped"]),
    ("no type", without(LISTENING, "type")),
    ("unknown type", changed(LISTENING, type="transcript")),
    ("type not a string", changed(LISTENING, type=1)),
    ("status missing", without(LISTENING, "status")),
    ("unknown status word", changed(LISTENING, status="paused")),
    ("status word in another case", changed(LISTENING, status="Listening")),
    ("locale without requested", without(LOCALE, "requested")),
    ("locale not a string", changed(LOCALE, locale=None)),
    ("listening without system", without(LISTENING, "system")),
    ("system not a boolean", changed(LISTENING, system="true")),
    ("downloading-model without channel", without(DOWNLOADING, "channel")),
    ("downloading-model names a meter", changed(DOWNLOADING, channel="far")),
    ("capped bytes negative", changed(CAPPED, bytes=-1)),
    ("capped bytes fractional", changed(CAPPED, bytes=12.5)),
    ("dump without sampleRate", without(DUMPED, "sampleRate")),
    ("dump startOffset negative but not -1", changed(DUMPED, startOffset=-0.5)),
    ("resumed gap negative", changed(RESUMED, gap=-0.1)),
    ("resumed without channel", without(RESUMED, "channel")),
    ("error without code", without(START_FAILED, "code")),
    ("unknown code", changed(START_FAILED, code="oops")),
    ("error text empty", changed(START_FAILED, error="")),
    ("error not a string", changed(START_FAILED, error=42)),
    ("fatal true", changed(RECOGNITION, fatal=True)),
    ("fatal on a failed start", changed(START_FAILED, fatal=False)),
    ("fatal on speech-not-authorized", changed(NOT_AUTHORIZED, fatal=False)),
    ("speech-not-authorized with another text", changed(NOT_AUTHORIZED, error="denied")),
    ("no-microphone for the system audio", changed(SYSTEM_FAILED, code="no-microphone")),
    ("no-system-audio-device on a failed start", changed(START_FAILED, code="no-system-audio-device")),
    ("system-audio-failed without fatal", without(SYSTEM_FAILED, "fatal")),
    ("system-audio-failed degrades the microphone", changed(SYSTEM_FAILED, degraded="no-microphone")),
    ("dump open failure without path", without(OPEN_FAILED, "path")),
    ("dump open failure without reason", without(OPEN_FAILED, "reason")),
    ("dump open failure under another code's text", changed(OPEN_FAILED, error="audio-dump-write-failed")),
    ("dump write failure bytes a string", changed(WRITE_FAILED, bytes="1280000")),
    ("dump write failure without degraded", without(WRITE_FAILED, "degraded")),
    ("unknown degraded word", changed(WRITE_FAILED, degraded="no-dump")),
    ("unavailable without fatal", without(UNAVAILABLE, "fatal")),
    ("interruption without channel", without(INTERRUPTED, "channel")),
    ("interruption degrading the other channel", changed(INTERRUPTED, degraded="no-microphone")),
    ("interruption names a meter", changed(INTERRUPTED, channel="mic")),
    ("no-display with fatal", changed(NO_DISPLAY, fatal=False)),
    ("recognition failure without channel", without(RECOGNITION, "channel")),
    ("unknown option without option", without(UNKNOWN_OPTION, "option")),
    ("unknown option not an option", changed(UNKNOWN_OPTION, option="mic_only")),
    ("speaker in lower case", changed(FINAL, speaker="me")),
    ("speaker a meter", changed(FINAL, speaker="mic")),
    ("segment without end", without(FINAL, "end")),
    ("segment without final", without(VOLATILE, "final")),
    ("final a string", changed(FINAL, final="true")),
    ("segment text empty", changed(FINAL, text="")),
    ("segment start negative", changed(FINAL, start=-0.01)),
    ("confidence above 1", changed(FINAL, confidence=1.5)),
    ("confidence a string", changed(FINAL, confidence="0.6")),
    ("env without values", changed(ENV, e=[])),
    ("env with 26 values", changed(ENV, e=[-9.21] * 26)),
    ("env value a string", changed(ENV, e=["-3.2"])),
    ("env value below silence", changed(ENV, e=[-20.0])),
    ("env names a speaker", changed(ENV, channel="Me")),
    ("env without t0", without(ENV, "t0")),
    ("device of an unknown kind", changed(DEVICE, kind="speaker")),
    ("device without default", without(DEVICE, "default")),
    ("device name empty", changed(DEVICE, name="")),
]


class Schema(unittest.TestCase):
    def test_is_a_valid_draft_2020_12_schema(self):
        self.assertEqual(SCHEMA["$schema"], "https://json-schema.org/draft/2020-12/schema")
        jsonschema.Draft202012Validator.check_schema(SCHEMA)

    def test_examples_validate(self):
        for event in EXAMPLES:
            with self.subTest(event=event):
                self.assertEqual([e.message for e in VALIDATOR.iter_errors(event)], [])

    def test_examples_cover_every_kind_status_word_and_code(self):
        vocabulary = {
            "type": SCHEMA["properties"]["type"]["enum"],
            "status": SCHEMA["$defs"]["status"]["properties"]["status"]["enum"],
            "code": SCHEMA["$defs"]["error"]["properties"]["code"]["enum"],
        }
        for key, words in vocabulary.items():
            with self.subTest(key=key):
                self.assertEqual(set(words), {e[key] for e in EXAMPLES if key in e})

    def test_a_key_added_later_breaks_nothing(self):
        for event in EXAMPLES:
            with self.subTest(event=event):
                self.assertTrue(VALIDATOR.is_valid(changed(event, addedLater={"any": [1, "x"]})))

    def test_malformed_events_are_rejected(self):
        for fault, event in MALFORMED:
            with self.subTest(fault):
                self.assertFalse(VALIDATOR.is_valid(event), event)


class Reader(unittest.TestCase):
    """The kit's Transcriber, checking, on a stand-in binary that writes the lines given."""

    def run_lines(self, lines):
        with tempfile.TemporaryDirectory(prefix="kv-reader-") as folder:
            fake = os.path.join(folder, "fake")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n" % "\n".join(lines))
            os.chmod(fake, 0o755)
            t = Transcriber(fake, check=True)
            try:
                t.finish()
                return t, None
            except InvalidOutput as failure:
                return t, str(failure)

    def test_every_line_is_checked_and_a_bad_one_fails_once(self):
        good = [json.dumps(e) for e in EXAMPLES[:3]]
        t, failure = self.run_lines(good)
        self.assertIsNone(failure)
        self.assertEqual(len(t.events), 3)

        wrong = json.dumps(changed(FINAL, speaker="me"))
        t, failure = self.run_lines(good + [wrong, "not json"])
        self.assertEqual(len(t.invalidEvents), 1)
        self.assertIn("2 lines", failure)
        self.assertIn(wrong, failure)
        self.assertIn("speaker", failure)
        t.kill()  # reported once: the cleanup after a failed finish() does not raise again


if __name__ == "__main__":
    unittest.main()
