#!/usr/bin/env python3
"""End-to-end tests of the audio dump when the file system will not take it: the real binary against
a private PulseAudio server.

Usage: test_dump_faults.py BINARY [unittest arguments, e.g. WriteFailure]
"""

import errno
import os
import resource
import signal
import stat
import sys
import tempfile
import unittest

import kvmeeting as km
from test_transcriber import Run, words

BINARY = None
FILE_SIZE_LIMIT = 65536
LARGEST_CHUNK = 2732  # bytes of one 4096-frame 48 kHz buffer at 16 kHz, rounded up


def limitFileSize():
    """In the child: every file it writes stops at FILE_SIZE_LIMIT, and the write fails (EFBIG)
    instead of the signal ending the process, as on a full disk."""
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, hard))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def withoutSharedMemory(server, tmp):
    """The server's client environment, with the audio passed through the socket: libpulse sizes its
    shared memory files with ftruncate, which the file size limit would refuse too."""
    config = os.path.join(tmp, "client.conf")
    with open(server.env["PULSE_CLIENTCONFIG"]) as original, open(config, "w") as f:
        f.write(original.read() + "\nenable-shm = no\nenable-memfd = no\n")
    return type("NoSharedMemory", (), {"env": dict(server.env, PULSE_CLIENTCONFIG=config)})()


class WriteFailure(Run, unittest.TestCase):
    def test_a_failed_write_is_reported_once_and_transcription_goes_on(self):
        first, second = km.othersClip(km.LIBRIVOX_IDS[1]), km.othersClip(km.LIBRIVOX_IDS[4])
        meeting = km.Meeting([first, second], gap=1.5, lead=0.5, tail=2.5)
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp, km.PrivateServer() as server:
            path = os.path.join(tmp, "far.pcm")
            client = withoutSharedMemory(server, tmp)
            with km.Transcriber(BINARY, client, ["--audio-dump", path], preexec=limitFileSize) as t:
                self.assertIsNotNone(t.waitForStatus("listening", 20), t.events)
                players, startAt = km.playMeeting(server, meeting)
                for p in players:
                    p.wait(meeting.seconds + 10)
                t.send("stop\n")
                self.assertStoppedCleanly(t, t.finish())
                size = os.path.getsize(path)

        failures = t.of("error", error="audio-dump-write-failed")
        self.assertEqual(len(failures), 1, t.of("error"))
        failedAt, failure = failures[0]
        self.assertEqual(failure, {"type": "error", "error": "audio-dump-write-failed", "code": "dump-write-failed",
                                   "bytes": failure["bytes"], "reason": os.strerror(errno.EFBIG),
                                   "degraded": "no-diarization", "fatal": False})
        # Cut back to the last whole chunk below the limit, and the file says the same.
        self.assertLessEqual(failure["bytes"], FILE_SIZE_LIMIT)
        self.assertGreater(failure["bytes"], FILE_SIZE_LIMIT - LARGEST_CHUNK)
        self.assertEqual(failure["bytes"] % 2, 0)
        self.assertEqual(size, failure["bytes"])
        self.assertEqual(len(t.of("error")), 1, "no other error")
        dump = t.of("status", status="audio-dump")
        self.assertEqual(len(dump), 1)
        self.assertGreater(dump[0][1]["startOffset"], 0)

        # The second clip plays after the failure and is still transcribed.
        _, secondStart, _ = meeting.turns[1]
        self.assertLess(failedAt, startAt + secondStart)
        late = [e["text"] for at, e in t.segments("others", final=True) if at > failedAt]
        self.assertTrue(words(" ".join(late)) & (words(second.words) - words(first.words)), late)


class FifoPath(Run, unittest.TestCase):
    def test_a_fifo_at_the_dump_path_is_left_alone(self):
        with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp, km.PrivateServer() as server:
            path = os.path.join(tmp, "far.pcm")
            os.mkfifo(path)
            with km.Transcriber(BINARY, server, ["--audio-dump", path]) as t:
                listening = t.waitForStatus("listening", 20)
                self.assertIsNotNone(listening, t.events)
                t.send("stop\n")
                self.assertStoppedCleanly(t, t.finish())
            self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode), "the FIFO was replaced")
        self.assertEqual([e for _, e in t.of("error")],
                         [{"type": "error", "error": "audio-dump-open-failed", "code": "dump-open-failed",
                           "path": path, "reason": "not a regular file", "degraded": "no-diarization",
                           "fatal": False}])
        self.assertIs(listening["system"], True)
        self.assertEqual(t.of("status", status="audio-dump"), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
