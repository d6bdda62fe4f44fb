#ifndef AUDIO_OUTPUTCLOCK_H
#define AUDIO_OUTPUTCLOCK_H

// A model of the output stream's clock, for a device that tells nothing of its own (SDL's
// drivers): when the device takes each stream frame, from the times its buffers are asked
// for.
//  - Callbacks come with jitter, but the device takes frames at a steady rate: a
//    delay-locked loop over the callback times recovers that line. Its bandwidth starts
//    wide, so that it locks within a few buffers, and narrows, so that jitter barely moves
//    the line once locked.
//  - The loop's phase correction moves the line's anchor; its slope is the loop's estimate
//    of the rate alone, so that a correction is never extrapolated as a change of pace to
//    frames placed buffers ahead.
//  - A callback more than kLateSeconds after the line is late, and does not feed the loop:
//    either the device plays on from its queue (the caller's thread was held), and the
//    buffers after it come quickly, back on the line; or the device stood still, and they
//    all stay late. A run of late callbacks that lasts kStallSeconds is a stall: the line
//    moves by the least lateness of the run, from then on. So one late callback moves
//    nothing. Of buffers asked for back to back (a thread catching up after a late
//    callback, or a device that asks in bursts) only the first feeds the loop, so that a
//    device that calls back in bursts leaves the loop's rate unbiased; an early error is
//    clipped to kLateSeconds.

#include <cstdint>

namespace audio {

class OutputClock
{
public:
    // A callback this far after the line is late; the loop takes no error larger either way.
    static constexpr double kLateSeconds = 0.003;
    // A device that stays behind its line this long stood still (the one measure of a
    // stalled device: the line moves, and the exit's fade stops waiting for it).
    static constexpr double kStallSeconds = 0.050;

    explicit OutputClock(double sampleRate);

    // Feeds the time (seconds, monotonic) at which the buffer starting at stream frame
    // `firstFrame`, `frames` long, was asked for. Gives how far the line moved at this buffer
    // beyond the loop's smoothing (later: positive): a stall confirmed, a stream that
    // skipped frames, a device found far ahead of its line; 0 otherwise and at the first.
    double onBuffer(double askedAt, int64_t firstFrame, int frames);
    // The frame from which the device stood still, for the last move onBuffer gave: the
    // first of the late run (or of the buffer where the line began again).
    int64_t movedFrom() const { return movedFrom_; }

    // Model time at which the device takes stream frame `frame` (fractional).
    double timeOf(double frame) const;
    // Stream frame (fractional) that the device takes at monotonic time t.
    double frameAt(double t) const;
    // Whether the device's next buffer is more than kStallSeconds overdue at `now`.
    bool stalled(double now) const;

    bool locked() const { return updates_ > 0; }
    // Estimated seconds per frame of the device.
    double secondsPerFrame() const { return secondsPerFrame_; }

private:
    void restart(double askedAt, int64_t firstFrame, int frames);
    void feed(double error, int64_t firstFrame, int frames);

    double nominal_;            // 1 / sample rate
    double secondsPerFrame_;    // the loop's estimate
    double anchorTime_ = 0;     // the line passes through (anchorFrame_, anchorTime_)
    int64_t anchorFrame_ = 0;
    int64_t nextFrame_ = 0;     // first frame of the buffer expected next
    double elapsed_ = 0;        // seconds of stream since the loop (re)started, for its bandwidth
    long updates_ = 0;
    double lateSince_ = -1;     // when the current run of late callbacks began (-1: none)
    int64_t lateFrom_ = 0;      // its first frame
    int64_t movedFrom_ = 0;
    double leastLate_ = 0;      // the least lateness of that run
    double lastAsked_ = 0;      // when the last buffer was asked for
};

} // namespace audio

#endif
