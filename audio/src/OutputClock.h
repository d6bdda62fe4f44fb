#ifndef AUDIO_OUTPUTCLOCK_H
#define AUDIO_OUTPUTCLOCK_H

// A model of the output stream's clock, for a device that tells nothing of its own (SDL's
// drivers): when the device takes each stream frame, from the times its buffers are asked
// for. The model's line passes through the times at which a device playing steadily asks for
// each buffer; the sound follows it by a delay the model cannot see (below), which the
// session's margin covers.
//
// What callback times alone tell:
//  - The device's pace: a device asks for a buffer when it has room for one, so the
//    callbacks that come after a wait follow its clock, give or take the thread's jitter. A
//    delay-locked loop over them recovers the line; its bandwidth starts wide, so that it
//    locks within a few buffers, and narrows, so that jitter barely moves the line once
//    locked. The loop's phase correction moves the line's anchor; its slope is the loop's
//    estimate of the rate alone, so that a correction is never taken as a change of pace for
//    frames placed buffers ahead.
//  - What the device fell behind, counted in buffers: how far the buffers it asked for fall
//    short of what its line says it takes by then. A device that plays on from its queue
//    while the thread is held asks for the buffers it is owed back to back once the thread
//    runs: it is back on its line, however late the callback was, and nothing moves. A device
//    that stood still (a stalled server, a card that ran dry, SDL's disk driver, whose file
//    stands still while its thread waits) stays that far behind: once it has for
//    kLateRunSeconds (a run of late buffers), the line moves by the least it stayed behind,
//    once, from then on. A device found ahead of its line for kAheadRunSeconds (the first
//    buffers filled a deep queue at once; a disk driver's pace back up after a load) moves it
//    the other way, once.
//  - Buffers asked for back to back (a thread catching up, a device that asks in bursts)
//    say only that they were owed: they feed nothing and move nothing. The longest such
//    burst is as deep as the device's queue has shown itself: the frames of as many buffers
//    before a stall may have been heard after it (movedFrom).
// What they cannot tell:
//  - at a late callback, whether the device plays on or stands still: only the buffers after
//    it say, kLateRunSeconds at most later. Until then starts are placed as if it played on,
//    so where it stood still they sound that much later (the session keeps the spacing of
//    the starts after them);
//  - the delay from a request to the sound (the depth of the device's queue, its own
//    latency);
//  - a stall hidden in the thread's jitter (callbacks on both sides of the line), which the
//    loop follows as it follows jitter, over a second or so;
//  - on a device that always asks in bursts, a stall as long as its bursts from a thread late
//    at every burst: both look like a late callback followed by the buffers owed.
// On SDL's disk driver, whose pace follows the machine's (it sleeps whole milliseconds a
// buffer, so it runs 4 to 5 % fast, and stands still while its thread waits for a
// processor), the same rules follow the file's own time.

#include <cstdint>

#include "OutputTimes.h"

namespace audio {

class OutputClock
{
public:
    // Its times (kJitterSeconds, kOffLineSeconds, kLateRunSeconds, kAheadRunSeconds,
    // kOverdueSeconds): OutputTimes.h. A callback off the line, and every one after it on the
    // same side, for a run's length: the device is off it (a jitter would have crossed it).

    explicit OutputClock(double sampleRate);

    // Feeds the time (seconds, monotonic) at which the buffer starting at stream frame
    // `firstFrame`, `frames` long, was asked for. Gives how far the line moved at this buffer
    // beyond the loop's smoothing (later: positive): a deficit or surplus of buffers that
    // lasted, a stream that skipped frames; 0 otherwise and at the first.
    double onBuffer(double askedAt, int64_t firstFrame, int frames);
    // The frame from which the device stood still (or ran ahead), for the last move onBuffer
    // gave: the first of the buffers off the line (or of the buffer where the line began again).
    int64_t movedFrom() const { return movedFrom_; }

    // Model time at which the device takes stream frame `frame` (fractional).
    double timeOf(double frame) const;
    // Stream frame (fractional) that the device takes at monotonic time t.
    double frameAt(double t) const;
    // Whether the device's next buffer is overdue at `now` (more than kOverdueSeconds past
    // the line).
    bool overdue(double now) const;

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
    double lastAsked_ = 0;      // when the last buffer was asked for
    // The callbacks off the line, all on one side of it, since the last one on it.
    double offSince_ = -1;      // when the first of them came (-1: none)
    int64_t offFrom_ = 0;       // its first frame
    double leastOff_ = 0;       // the offset of the one closest to the line (later: positive)
    int64_t movedFrom_ = 0;
    double jitterSquared_ = kJitterSeconds * kJitterSeconds / 9; // mean square of the errors fed, lately
    double lastError_ = 0;      // the last buffer's offset from the line, when it came after a wait
    int burst_ = 1;             // buffers asked for back to back so far, with the one before them
    int deepestBurst_ = 1;      // the most ever: the device's queue, as far as it showed
};

} // namespace audio

#endif
