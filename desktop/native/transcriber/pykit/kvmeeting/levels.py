"""Levels of 20 ms frames, as the transcriber's meter computes them, and where a clip's speech is."""

import array
import math
import sys

from .clips import RATE


def frameLevels(pcm):
    """Level of each 20 ms frame of 16 kHz PCM, as the transcriber's meter computes it."""
    samples = array.array("h", pcm[: len(pcm) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    step = RATE // 50
    levels = []
    for i in range(0, len(samples) - step + 1, step):
        meanSquare = sum(x * x for x in samples[i: i + step]) / step / 32768.0 ** 2
        levels.append(0.5 * math.log(meanSquare + 1e-8))
    return levels


def speechThreshold(clip):
    """Level above which a frame of the clip counts as speech: within 3 nepers (26 dB) of its peak."""
    return max(frameLevels(clip.pcm)) - 3.0


def speechSpan(clip):
    """(onset, end) of the speech in a clip, in seconds."""
    levels = frameLevels(clip.pcm)
    floor = speechThreshold(clip)
    loud = [i for i, v in enumerate(levels) if v > floor]
    return loud[0] * 0.02, (loud[-1] + 1) * 0.02


def speechOnset(clip):
    """(onset seconds, level) of the clip's first word: the first frame halfway, in level, between
    the recording's own noise floor (its 10th percentile frame) and its peak. Unlike
    speechThreshold this does not take a noisy recording's breath or hiss for speech."""
    levels = frameLevels(clip.pcm)
    floor = sorted(levels)[len(levels) // 10]
    level = (floor + max(levels)) / 2
    return next(i for i, v in enumerate(levels) if v > level) * 0.02, level
