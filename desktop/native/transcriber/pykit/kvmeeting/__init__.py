"""A recorded meeting played through a private PulseAudio server, and the transcriber run against it.

Shared by the end-to-end tests, the end-to-end benchmark and the demo, as `import kvmeeting as km`.
Everything here uses the Python standard library, the command-line tools of Debian's
pulseaudio, pulseaudio-utils and pocketsphinx-testdata packages, and their libpulse (by ctypes).

Times measured here are time.monotonic() seconds. The transcriber stamps its events with seconds
since its own start; `Transcriber.spawnedAt` is the monotonic time just before it was started, so
`spawnedAt + t` maps an event time onto this clock to within a few milliseconds.

By concern: clips (recordings and meetings), levels (frame levels and speech onsets), server (the
private server), proxy (a protocol proxy for faults), playback (players and recorders), together
(tracks started together from one connection, for the echo rig), transcriber (the binary as a
host runs it), stalled (a host that stopped reading), machine (busy processes, resident memory),
transcript (readable lines).
"""

from .clips import RATE, BYTES_PER_SECOND, TESTDATA, LIBRIVOX_IDS, ME_CLIPS, Clip, references, librivoxReferences, loadRaw, loadWav, othersClip, meClip, silence, Meeting, Echo, fullMeeting  # noqa: F401
from .levels import frameLevels, speechThreshold, speechSpan, speechOnset  # noqa: F401
from .server import HERE, PRIVATE_PULSE, PrivateServer  # noqa: F401
from .proxy import COMMAND_NAMES, Proxy  # noqa: F401
from .playback import Player, Recorder, playbackDelay, playMeeting  # noqa: F401
from .together import TogetherPlayer  # noqa: F401
from .transcriber import Transcriber, onsetAfter  # noqa: F401
from .machine import Load, rss  # noqa: F401
from .stalled import StalledHost  # noqa: F401
from .transcript import stamp, finalLine, transcript  # noqa: F401
