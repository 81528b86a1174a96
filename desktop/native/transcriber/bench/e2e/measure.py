#!/usr/bin/env python3
"""End-to-end figures of the transcriber binary, each beside pocketsphinx_continuous on the same audio.

Usage: measure.py BUILD_DIR [--memory-minutes N] [--meeting-runs N] [--latency-only]
Prints one "name: value unit" line per figure on stdout; progress goes to stderr.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

import kvmeeting as km

PEER = "pocketsphinx_continuous"
PEER_LATE = 4.0  # the live peer prints an utterance up to about 5 s after its end
TICK = os.sysconf("SC_CLK_TCK")


def say(line):
    print(line, flush=True)


def note(text):
    print("run-e2e: " + text, file=sys.stderr, flush=True)


# Recordings no decoder setting was tuned on (the settings were tuned on the LibriVox clips): the
# five "cards" utterances and a TIDIGITS string as "others", the two "Me" voices of the meeting.
# The TIDIGITS reference is its file name ("z" is "zero"), as in that corpus.
UNTUNED_OTHERS = [("cards/001.wav", None), ("cards/002.wav", None), ("cards/003.wav", None),
                  ("cards/004.wav", None), ("cards/005.wav", None),
                  ("tidigits/dhd.2934z.raw", "two nine three four zero")]


def untunedClip(path, words, cards):
    full = os.path.join(km.TESTDATA, path)
    fileId = os.path.splitext(os.path.basename(path))[0]
    name = os.path.dirname(path) + "-" + fileId.replace(".", "-")
    pcm = km.loadWav(full) if path.endswith(".wav") else km.loadRaw(full)
    return km.Clip(name, "others", pcm, words if words else cards[fileId])


def untunedMeeting():
    """Both speakers taking turns on recordings that tuned nothing: eight turns, about 30 s."""
    cards = km.references(os.path.join(km.TESTDATA, "cards", "cards.transcription"))
    others = [untunedClip(path, words, cards) for path, words in UNTUNED_OTHERS]
    me = [km.meClip("goforward"), km.meClip("something")]
    return km.Meeting([me[0], others[0], others[1], me[1], others[2], others[3], others[4], others[5]])


def cpuSeconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime of every thread


def contextSwitches(pid):
    """Context switches of every thread of a process so far: what each capture buffer costs in
    thread wake-ups shows here rather than in CPU time on a loaded machine."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def rssMegabytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def writeWav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(km.RATE)
        w.writeframes(pcm)


def runPeerOnFile(path):
    """(hypothesis text, CPU seconds) of the peer decoding one file as fast as it can."""
    proc = subprocess.Popen([PEER, "-infile", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read().decode(errors="replace")
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return " ".join(out.split()), usage.ru_utime + usage.ru_stime


def sclite(refs, hyps, workdir):
    """Word error rate in percent and (errors, words), scored by sctk's sclite over utterances."""
    ref = os.path.join(workdir, "ref.trn")
    hyp = os.path.join(workdir, "hyp.trn")
    with open(ref, "w") as f:
        f.writelines(f"{refs[k]} ({k})\n" for k in refs)
    with open(hyp, "w") as f:
        f.writelines(f"{hyps.get(k, '')} ({k})\n" for k in refs)
    out = subprocess.run(["sctk", "sclite", "-r", ref, "trn", "-h", hyp, "trn", "-i", "spu_id", "-o", "rsum",
                          "stdout"], capture_output=True, text=True, check=True).stdout
    # "| Sum | #Snt #Wrd | Corr Sub Del Ins Err S.Err |", in counts
    # sclite centres the table, so short utterance ids indent it
    row = next(line for line in out.splitlines() if re.match(r"\s*\|\s*Sum\s*\|", line))
    numbers = [float(x) for x in re.findall(r"[\d.]+", row)]
    wordCount, errors = numbers[1], numbers[6]
    return 100.0 * errors / wordCount, (int(errors), int(wordCount))


class PeerLive:
    """The peer in live mode on one source: one hypothesis line at the end of each utterance."""

    def __init__(self, server, source):
        self.proc = subprocess.Popen([PEER, "-inmic", "yes", "-adcdev", source], env=server.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.lines.append((time.monotonic(), line.strip()))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.thread.join(5)


def heardTimes(meeting, startAt, recorder):
    """(speaker, clip, onset, end) of every turn on the monotonic clock, as the sink played it.

    The players pace the audio themselves; the recorder on the speakers' monitor shows how far
    behind the schedule the sink really plays, and that delay applies to both tracks."""
    delay = km.playbackDelay(meeting, startAt, recorder)
    turns = []
    for clip, start, _ in meeting.turns:
        onset, end = km.speechSpan(clip)
        turns.append((clip.speaker, clip, startAt + delay + start + onset, startAt + delay + start + end))
    return turns, delay


def assignFinals(transcriber, turns, speaker):
    """Final text per turn of one speaker: each final goes to the turn its middle falls in."""
    texts = {clip.name: [] for s, clip, _, _ in turns if s == speaker}
    for _, e in transcriber.segments(speaker, final=True):
        middle = transcriber.spawnedAt + (e["start"] + e["end"]) / 2
        best = min((t for t in turns if t[0] == speaker), key=lambda t: max(t[2] - middle, middle - t[3], 0))
        texts[best[1].name].append(e["text"].lower())
    return {k: " ".join(v) for k, v in texts.items()}


def latencies(transcriber, turns):
    """Per turn: end of speech to the first final after it; onset to the first volatile after it. And
    per speaker, the first of those finals: the channel's first utterance."""
    toFinal, toVolatile, firstFinal = [], [], {}
    for speaker, _, onset, end in turns:
        segs = transcriber.segments(speaker)
        final = [t for t, e in segs if e["final"] and t > end - 0.2]
        volatile = [t for t, e in segs if not e["final"] and t > onset]
        if final and final[0] - end < 10:
            toFinal.append(final[0] - end)
            firstFinal.setdefault(speaker, final[0] - end)
        if volatile and volatile[0] - onset < 10:
            toVolatile.append(volatile[0] - onset)
    return toFinal, toVolatile, firstFinal


def onsetErrors(transcriber, meeting, startAt, recorders):
    """Per speaker: start of each turn's first final segment less the turn's first word's onset as
    a recorder on that speaker's device heard it (signed seconds); and, under "<speaker>-envelope",
    where the channel's own envelope rose on the same level: the capture's timeline alone, without
    the decoder's idea of where the word starts. Each turn is found in its own recording, so a
    player that fell behind its schedule on a busy machine moves the reference with it."""
    errors = {"Me": [], "others": [], "Me-envelope": [], "others-envelope": []}
    for clip, start, end in meeting.turns:
        onsetIn, level = km.speechOnset(clip)
        onset = recorders[clip.speaker].onsetAt(startAt + start + onsetIn - 0.5, level)
        if onset is None or abs(onset - (startAt + start + onsetIn)) > 0.5:
            continue
        turnEnd = onset + (end - start)
        starts = [transcriber.spawnedAt + e["start"] for _, e in transcriber.segments(clip.speaker, final=True)]
        inTurn = [s for s in starts if onset - 1.0 <= s <= turnEnd]
        if inTurn:
            errors[clip.speaker].append(min(inTurn) - onset)
        rise = km.onsetAfter(transcriber, "mic" if clip.speaker == "Me" else "far", onset - 1.0, level)
        if rise is not None and rise <= turnEnd:
            errors[clip.speaker + "-envelope"].append(rise - onset)
    return errors


def meetingRun(binary, meeting):
    """The meeting with both speakers through the real binary, and the peer live beside it."""
    with km.PrivateServer() as server:
        recorder = km.Recorder(server, server.SPEAKERS)
        micRecorder = km.Recorder(server, server.MIC_FEED)
        # The peer on both channels, live, at the same time: the same audio and the same machine load.
        peer = PeerLive(server, server.SPEAKERS + ".monitor")
        peerMic = PeerLive(server, server.MIC)
        with km.Transcriber(binary, server) as t:
            if t.waitForStatus("listening", 30) is None:
                raise RuntimeError("the transcriber did not start: %r %r" % (t.events, t.stderr))
            time.sleep(1.0)
            pids = [t.proc.pid, peer.proc.pid, peerMic.proc.pid]
            cpuBefore, wallBefore = [cpuSeconds(p) for p in pids], time.monotonic()
            switchesBefore = contextSwitches(t.proc.pid)
            players, startAt = km.playMeeting(server, meeting)
            for p in players:
                p.wait(meeting.seconds + 10)
            cpu = [cpuSeconds(p) - before for p, before in zip(pids, cpuBefore)]
            switches = contextSwitches(t.proc.pid) - switchesBefore
            wall = time.monotonic() - wallBefore
            time.sleep(2.0)
            t.send("stop\n")
            t.finish()
        time.sleep(PEER_LATE)
        peer.stop()
        peerMic.stop()
        recorder.stop()
        micRecorder.stop()
    turns, delay = heardTimes(meeting, startAt, recorder)
    note(f"the sink played {delay * 1000:+.0f} ms against the schedule")
    hyps = assignFinals(t, turns, "others")
    hyps.update(assignFinals(t, turns, "Me"))
    for name, text in hyps.items():
        note(f"{name}: {text}")
    note("peer live: " + " | ".join(line for _, line in peer.lines))
    peerHyps, peerLatency = assignPeerLines(peer.lines, [(c, end) for s, c, _, end in turns if s == "others"])
    # The peer on the microphone heard the "Me" turns, as the binary's "Me" channel did.
    peerHyps.update(assignPeerLines(peerMic.lines, [(c, end) for s, c, _, end in turns if s == "Me"])[0])
    toFinal, toVolatile, firstFinal = latencies(t, turns)
    recorders = {"others": recorder, "Me": micRecorder}
    return {"onsetErrors": onsetErrors(t, meeting, startAt, recorders), "hyps": hyps, "cpu": cpu[0] / wall,
            "switches": switches / wall, "peerCpu": (cpu[1] + cpu[2]) / wall, "toFinal": toFinal, "firstFinal": firstFinal,
            "toVolatile": toVolatile, "peerLatency": peerLatency, "peerHyps": peerHyps}


def assignPeerLines(lines, clips):
    """The live peer's lines per clip, and its latency per clip from the clip's end to its line.

    The peer prints an utterance seconds after it ended, sometimes after the next clip has ended
    too, so arrival alone cannot place a line: among the clips ended by then, it goes to the one
    whose reference shares most words with it."""
    texts = {clip.name: [] for clip, _ in clips}
    latency = {}
    for ts, line in lines:
        ended = [(clip, end) for clip, end in clips if end - 0.2 < ts]
        if not ended:
            continue
        said = set(line.lower().split())
        clip, end = max(ended, key=lambda c: (len(said & set(c[0].words.split())), c[1]))
        texts[clip.name].append(line.lower())
        latency.setdefault(clip.name, ts - end)
    return {k: " ".join(v) for k, v in texts.items()}, list(latency.values())


def peerStartup(server):
    """Start of the peer in live mode to its "Ready" log line: its model load and audio device open."""
    began = time.monotonic()
    proc = subprocess.Popen([PEER, "-inmic", "yes", "-adcdev", server.SPEAKERS + ".monitor"], env=server.env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    watchdog = threading.Timer(30, proc.kill)
    watchdog.start()
    ready = None
    for line in proc.stdout:
        if "ready" in line.lower():
            ready = time.monotonic() - began
            break
    watchdog.cancel()
    proc.kill()
    proc.stdout.close()
    proc.wait()
    return ready


def startupTimes(binary, runs=5):
    """Start to "listening" of the binary (a meeting, and microphone only) and start to "Ready" of
    the peer, taking turns on one server so that all three see the same machine load; with the
    resident memory of each binary run one second after "listening"."""
    times = {"meeting": [], "mic-only": [], "peer": []}
    memory = {"meeting": [], "mic-only": []}
    with km.PrivateServer() as server:
        for _ in range(runs):
            for kind, args in (("meeting", ()), ("mic-only", ("--mic-only",))):
                with km.Transcriber(binary, server, args=args) as t:
                    if t.waitForStatus("listening", 30) is not None:
                        times[kind].append(t.of("status", status="listening")[0][0] - t.spawnedAt)
                        time.sleep(1.0)
                        memory[kind].append(rssMegabytes(t.proc.pid))
                    t.send("stop\n")
                    t.finish()
            ready = peerStartup(server)
            if ready is not None:
                times["peer"].append(ready)
    return times, memory


def memoryRun(binary, minutes):
    """Resident memory of the binary (and of the live peer beside it) over a run of looped speech."""
    loop = km.Meeting([km.othersClip(i) for i in km.LIBRIVOX_IDS] + [km.meClip(n) for n in km.ME_CLIPS],
                      gap=1.0, lead=0.5, tail=0.5)
    repeats = max(1, int(minutes * 60 / loop.seconds) + 1)
    seconds = minutes * 60
    samples, peerSamples = [], []
    with km.PrivateServer() as server:
        peer = PeerLive(server, server.SPEAKERS + ".monitor")
        with km.Transcriber(binary, server) as t:
            if t.waitForStatus("listening", 30) is None:
                raise RuntimeError("the transcriber did not start")
            startAt = time.monotonic() + 0.3
            players = [km.Player(server, server.SPEAKERS, loop.tracks["others"] * repeats, startAt),
                       km.Player(server, server.MIC_FEED, loop.tracks["Me"] * repeats, startAt)]
            while time.monotonic() < startAt + seconds:
                time.sleep(5.0)
                now = time.monotonic() - startAt
                samples.append((now, rssMegabytes(t.proc.pid)))
                peerSamples.append((now, rssMegabytes(peer.proc.pid)))
            for p in players:
                p.stop()
            t.send("stop\n")
            t.finish()
        peer.stop()
    return samples, peerSamples


def growthPerHour(samples, warmUp):
    """Least-squares slope of resident memory after the warm-up, in MB per hour."""
    points = [(t, m) for t, m in samples if t >= warmUp]
    if len(points) < 3:
        return float("nan")
    meanT = statistics.fmean(t for t, _ in points)
    meanM = statistics.fmean(m for _, m in points)
    slope = sum((t - meanT) * (m - meanM) for t, m in points) / sum((t - meanT) ** 2 for t, _ in points)
    return slope * 3600


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--memory-minutes", type=float, default=3.0)
    parser.add_argument("--meeting-runs", type=int, default=2)
    # The meeting runs alone and their CPU and latency figures: a few minutes instead of eight.
    parser.add_argument("--latency-only", action="store_true")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "KestravaTranscriber")
    if not os.access(binary, os.X_OK):
        sys.exit(f"run-e2e: no binary at {binary}")

    with tempfile.TemporaryDirectory(prefix="kv-bench-") as work:
        # 1. Word error rate on the five LibriVox clips, pooled over the meeting runs: the
        #    binary's results vary by a word or two with the moment its buffers arrive.
        meeting = km.fullMeeting()
        runs = []
        for i in range(args.meeting_runs):
            note(f"meeting {i + 1} of {args.meeting_runs} through the binary, the live peer beside it")
            runs.append(meetingRun(binary, meeting))
        refs = {clip.name: clip.words for clip, _, _ in meeting.turnsOf("others")}
        pooledRefs = {f"{name}-r{i}": words for i in range(len(runs)) for name, words in refs.items()}
        pooledHyps = {f"{name}-r{i}": run["hyps"].get(name, "") for i, run in enumerate(runs) for name in refs}
        for i, run in enumerate(runs):
            single, (wrong, _) = sclite(refs, run["hyps"], work)
            note(f"run {i + 1}: {single:.1f} % ({wrong} words wrong)")
        wer, (errors, total) = sclite(pooledRefs, pooledHyps, work)
        say(f"wer_kestrava: {wer:.1f} %")
        note(f"{errors} of {total} words wrong over {len(runs)} runs")
        # Like with like: the peer live on the same server in the same runs. Its figure per clip
        # from files is another mode (a fresh decoder per clip), kept apart by its name; both
        # modes side by side on more speech are bench/run-recognition's.
        peerLiveHyps = {f"{name}-r{i}": run["peerHyps"].get(name, "") for i, run in enumerate(runs) for name in refs}
        peerLiveWer, (peerLiveErrors, _) = sclite(pooledRefs, peerLiveHyps, work)
        say(f"wer_peer_pocketsphinx_continuous_live: {peerLiveWer:.1f} %")
        say(f"wer_ratio_kestrava_to_peer_live: {wer / peerLiveWer:.2f} x")
        note(f"peer live, the same audio path as the binary: {peerLiveErrors} of {total} words wrong")
        peerHyps = {name: runPeerOnFile(os.path.join(km.TESTDATA, "librivox", name + ".wav"))[0] for name in refs}
        peerWer, (peerErrors, peerTotal) = sclite(refs, peerHyps, work)
        say(f"wer_peer_pocketsphinx_continuous_per_clip: {peerWer:.1f} %")
        note(f"peer per clip from files: {peerErrors} of {peerTotal} words wrong (its results do not vary)")

        if not args.latency_only:
            # 1b. Word error rate on recordings no setting was tuned on, a meeting of their own through
            #     the binary (both channels); the peer decodes the same recordings from files.
            untuned = untunedMeeting()
            untunedHyps, untunedPeer = [], []
            for i in range(args.meeting_runs):
                note(f"meeting {i + 1} of {args.meeting_runs} on untuned recordings")
                run = meetingRun(binary, untuned)
                untunedHyps.append(run["hyps"])
                untunedPeer.append(run["peerHyps"])
            untunedRefs = {clip.name: clip.words for clip, _, _ in untuned.turns}
            pooledRefs2 = {f"{name}-r{i}": words for i in range(len(untunedHyps)) for name, words in untunedRefs.items()}
            pooledHyps2 = {f"{name}-r{i}": hyps.get(name, "") for i, hyps in enumerate(untunedHyps) for name in untunedRefs}
            untunedWer, (untunedErrors, untunedTotal) = sclite(pooledRefs2, pooledHyps2, work)
            say(f"wer_untuned_kestrava: {untunedWer:.1f} %")
            note(f"untuned: {untunedErrors} of {untunedTotal} words wrong over {len(untunedHyps)} runs")
            peerLiveUntuned = {f"{name}-r{i}": hyps.get(name, "") for i, hyps in enumerate(untunedPeer) for name in untunedRefs}
            peerLiveUntunedWer, (peerLiveUntunedErrors, _) = sclite(pooledRefs2, peerLiveUntuned, work)
            say(f"wer_untuned_peer_pocketsphinx_continuous_live: {peerLiveUntunedWer:.1f} %")
            say(f"wer_untuned_ratio_kestrava_to_peer_live: {untunedWer / peerLiveUntunedWer:.2f} x")
            note(f"peer live, untuned: {peerLiveUntunedErrors} of {untunedTotal} words wrong over {len(untunedPeer)} runs")

        # 2. CPU per second of the two-channel meeting. The peer ran live on both channels in the
        #    same runs; it also decodes the same two tracks from files, less its model load
        #    (measured on a tenth of a second of silence), as the binary's figure starts after its
        #    own load.
        empty = os.path.join(work, "empty.wav")
        writeWav(empty, km.silence(0.1))
        loadCpu = statistics.median(runPeerOnFile(empty)[1] for _ in range(3))
        peerCpu = 0.0
        for speaker, pcm in meeting.tracks.items():
            path = os.path.join(work, speaker + ".wav")
            writeWav(path, pcm)
            peerCpu += runPeerOnFile(path)[1] - loadCpu
        peerCpuRate = peerCpu / meeting.seconds
        note("CPU per audio second, per run: " + " ".join(f"{run['cpu']:.3f}" for run in runs))
        cpuRate = statistics.fmean(run["cpu"] for run in runs)
        peerLiveRate = statistics.fmean(run["peerCpu"] for run in runs)
        say(f"cpu_per_audio_second_kestrava: {cpuRate:.3f} s/s")
        say(f"cpu_per_audio_second_peer_pocketsphinx_continuous_live: {peerLiveRate:.3f} s/s")
        say(f"cpu_per_audio_second_peer_pocketsphinx_continuous: {peerCpuRate:.3f} s/s")
        say(f"cpu_ratio_kestrava_to_peer_live: {cpuRate / peerLiveRate:.2f} x")
        say(f"cpu_ratio_kestrava_to_peer: {cpuRate / peerCpuRate:.2f} x")
        note("context switches per second, per run: " + " ".join(f"{run['switches']:.0f}" for run in runs))
        say(f"context_switches_per_second_kestrava: {statistics.fmean(run['switches'] for run in runs):.0f} /s")

        # 3. Latencies over every turn of every run.
        toFinal = [x for run in runs for x in run["toFinal"]]
        toVolatile = [x for run in runs for x in run["toVolatile"]]
        peerLatency = [x for run in runs for x in run["peerLatency"]]
        note("end of speech to final, per turn: " + " ".join(f"{x:.2f}" for x in toFinal))
        note("onset to first volatile, per turn: " + " ".join(f"{x:.2f}" for x in toVolatile))
        note("medians per run, final / first volatile: " + " ".join(
            f"{statistics.median(run['toFinal']):.2f}/{statistics.median(run['toVolatile']):.2f}" for run in runs))
        say(f"latency_end_of_speech_to_final_kestrava: {statistics.median(toFinal):.2f} s")
        say(f"latency_end_of_speech_to_final_kestrava_max: {max(toFinal):.2f} s")
        firsts = [x for run in runs for x in run["firstFinal"].values()]
        note("end of speech to each channel's first final, per run: " + " ".join(
            "/".join(f"{s} {x:.2f}" for s, x in run["firstFinal"].items()) for run in runs))
        if firsts:
            say(f"latency_end_of_speech_to_first_final_kestrava_max: {max(firsts):.2f} s")
        if peerLatency:
            say(f"latency_end_of_speech_to_final_peer_live: {statistics.median(peerLatency):.2f} s")
            say(f"latency_end_of_speech_to_final_peer_live_max: {max(peerLatency):.2f} s")
        say(f"latency_onset_to_first_volatile_kestrava: {statistics.median(toVolatile):.2f} s")
        say(f"latency_onset_to_first_volatile_kestrava_max: {max(toVolatile):.2f} s")

        # 3b. Where the first final segment of a turn starts, against the speech onset as played.
        for speaker, channel in (("Me", "mic"), ("others", "far")):
            errors = [x for run in runs for x in run["onsetErrors"][speaker]]
            if not errors:
                continue
            note(f"{speaker}: first final start less heard onset, per turn: " + " ".join(f"{x:+.3f}" for x in errors))
            say(f"onset_to_segment_start_error_{channel}: {statistics.median(abs(x) for x in errors):.3f} s")
            say(f"onset_to_segment_start_error_{channel}_max: {max(abs(x) for x in errors):.3f} s")
            rises = [x for run in runs for x in run["onsetErrors"][speaker + "-envelope"]]
            if rises:
                note(f"{speaker}: envelope rise less heard onset, per turn: " + " ".join(f"{x:+.3f}" for x in rises))
                say(f"onset_to_envelope_rise_error_{channel}: {statistics.median(abs(x) for x in rises):.3f} s")
                say(f"onset_to_envelope_rise_error_{channel}_max: {max(abs(x) for x in rises):.3f} s")

        if args.latency_only:
            return

        # 4. Start to "listening", the peer's start to "Ready" taking turns with it.
        note("start-up runs")
        startup, startupMemory = startupTimes(binary)
        ours, mine, peers = (statistics.median(startup[k]) for k in ("meeting", "mic-only", "peer"))
        note("start to listening, per run: " + " ".join(f"{x:.2f}" for x in startup["meeting"]) +
             "; peer to ready: " + " ".join(f"{x:.2f}" for x in startup["peer"]))
        say(f"startup_to_listening_kestrava: {ours:.2f} s")
        say(f"startup_to_listening_kestrava_mic_only: {mine:.2f} s")
        say(f"startup_to_ready_peer_live: {peers:.2f} s")
        say(f"startup_ratio_kestrava_to_peer: {ours / peers:.2f} x")
        say(f"rss_at_listening_kestrava: {statistics.median(startupMemory['meeting']):.1f} MB")
        say(f"rss_at_listening_kestrava_mic_only: {statistics.median(startupMemory['mic-only']):.1f} MB")

        # 5. Memory over a run of looped speech: minutes, not hours; the growth is extrapolated.
        note(f"{args.memory_minutes:g} minutes of looped speech on both channels")
        samples, peerSamples = memoryRun(binary, args.memory_minutes)
        warmUp = min(60.0, args.memory_minutes * 60 / 3)
        say(f"rss_after_run_kestrava: {samples[-1][1]:.1f} MB")
        say(f"rss_growth_per_hour_kestrava: {growthPerHour(samples, warmUp):.1f} MB/h")
        say(f"rss_after_run_peer_live: {peerSamples[-1][1]:.1f} MB")
        say(f"rss_growth_per_hour_peer_live: {growthPerHour(peerSamples, warmUp):.1f} MB/h")
        say(f"rss_ratio_kestrava_to_peer_live: {samples[-1][1] / peerSamples[-1][1]:.2f} x")
        say(f"memory_run_length: {args.memory_minutes * 60:.0f} s")


if __name__ == "__main__":
    main()
