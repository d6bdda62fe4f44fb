#ifndef AUDIO_OUTPUTCLOCK_H
#define AUDIO_OUTPUTCLOCK_H

// A smoothed model of the output stream's clock: which stream frame the device takes at
// a given monotonic time. Callbacks arrive with jitter, but the device consumes frames at
// a steady rate; a delay-locked loop over the callback times recovers that steady line.
// Its bandwidth starts wide, so that it locks within a few buffers, and narrows to a very
// low value, so that callback jitter barely moves the model once locked.

#include <cstdint>

namespace audio {

class OutputClock
{
public:
    // A callback this far from the model (behind it: a stall, or a resumed device) starts
    // the loop again.
    static constexpr double kStallSeconds = 0.050;

    explicit OutputClock(double sampleRate);

    // Feeds the time (seconds, monotonic) at which the buffer starting at stream frame
    // `bufferStart` and `frames` long was asked for. A gap in the stream or a callback far
    // from the model (a stall, or a device whose pace changed more than the narrowed loop
    // follows) restarts the loop: gives how much later than the model foretold the buffer
    // came then (the jump of every later placement), 0 when the loop went on or first started.
    double onBuffer(double now, int64_t bufferStart, int frames);

    // How much later than the model foretold a buffer asked for at `now` comes (0 before
    // the first buffer).
    double lateness(double now) const { return locked() ? now - t1_ : 0; }

    // Stream frame (fractional) that the model places at monotonic time t.
    double frameAt(double t) const;

    // Model time of the current buffer's first frame.
    double bufferTime() const { return t0_; }
    bool locked() const { return updates_ > 0; }
    // Estimated seconds per frame of the device.
    double secondsPerFrame() const { return rate_; }

private:
    void restart(double now, int64_t bufferStart, int frames);

    double nominalRate_;     // 1 / sample rate
    double rate_ = 0;        // seconds per frame, estimated
    double t0_ = 0, t1_ = 0; // model times of the current and the next buffer's first frames
    int64_t f0_ = 0, f1_ = 0;
    double elapsed_ = 0;     // seconds since the loop (re)started
    long updates_ = 0;
};

} // namespace audio

#endif
