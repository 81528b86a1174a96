#!/usr/bin/env python3
"""The layer check's rules, on includes written out as a table."""
import unittest

import check_layers


class Rules(unittest.TestCase):
    def test_table(self):
        cases = [
            ("capture/AudioSources.cpp", "echo/EchoCanceller.h", True),
            ("echo/EchoCanceller.cpp", "capture/SerialQueue.h", False),
            ("echo/EchoCanceller.cpp", "recognition/ChannelTranscriber.h", False),
            ("run/Main.cpp", "backends/pulse/PulseRecorder.h", False),
            ("backends/pulse/PulseRecorder.cpp", "ports/Platform.h", True),
            ("backends/pulse/PulseRecorder.cpp", "audio/AudioBuffer.h", True),
            ("backends/pulse/PulseRecorder.cpp", "backends/pulse/PulseConnection.h", True),
            ("backends/pulse/PulseRecorder.cpp", "capture/Envelope.h", False),
            ("backends/pulse/PulseRecorder.cpp", "wire/Events.h", False),
            ("engines/sphinx/SphinxDecoder.cpp", "engines/webrtc/ApmModule.h", False),
            ("backends/fake/FakePlatform.cpp", "echo/EchoCanceller.h", False),
        ]
        for source, included, allowed in cases:
            with self.subTest(source=source, included=included):
                room = check_layers.room_of(source)
                self.assertEqual(check_layers.fault_of(source, room, included) is None, allowed)


if __name__ == "__main__":
    unittest.main()
