#pragma once

#include <cstdint>
#include <optional>

namespace kv {

// Where one capture's samples were heard, in seconds since processEpoch, across stream reopens and
// reconnects. The first buffer anchors the timeline where its first sample was heard; sample k of
// the capture sits at anchor + k / rate from then on, so delivery jitter never moves the audio.
// Audio lost while no stream ran is owed as silence. Every buffer a backend hands on carries the
// place this gives it.
class CaptureTimeline {
  public:
    // Gaps this short are scheduling jitter, not lost audio.
    static constexpr double kMinGapSeconds = 0.005;
    // How far audio may seem to arrive before it was heard (the device's clock against ours).
    static constexpr double kAheadSlackSeconds = 0.05;
    // How long a timeline stays young enough for its anchor to be mended, and to within how much:
    // closer would chase the jitter of every piece, a shift each time.
    static constexpr double kSettleSeconds = 5.0;
    static constexpr double kSettleSlackSeconds = 0.01;

    // Frames of silence due before audio at `rate` whose first sample was heard at `heardAt`:
    // none before the timeline is anchored, and none when the audio would start early (what was
    // handed on cannot be taken back).
    std::uint64_t silenceBefore(double heardAt, double rate) const;
    // Counts `frames` at `rate` as handed on and returns where the first of them sits; the first
    // count anchors the timeline at `heardAt`, or at the epoch for audio heard before it.
    double count(double heardAt, std::uint64_t frames, double rate);
    // Where the next sample sits, once anchored.
    std::optional<double> next() const;
    // Of `frames` at `rate` that arrived at `arrivedAt`, how many of the oldest would sit later
    // than they can have been heard, to be dropped: audio a resuming server rendered catching up,
    // or behind a late anchor (a first piece read late). Later than by kAheadSlackSeconds, or by
    // kSettleSlackSeconds while `settling` (the first stream, never interrupted) and young: a late
    // anchor is mended then, at once, rather than by a drop each time a piece comes early.
    std::uint64_t staleFrames(double arrivedAt, std::uint64_t frames, double rate,
                              bool settling) const;

  private:
    std::optional<double> anchor_;
    double counted_ = 0;  // seconds: rates may change from one stream to the next
};

}  // namespace kv
