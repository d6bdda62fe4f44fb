#include "OutputClock.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

// Loop bandwidth: wide while locking, then narrowing as 1/t down to its floor.
constexpr double kWideBandwidthHz = 2.0;
constexpr double kNarrowBandwidthHz = 0.002;
constexpr double kWideSeconds = 0.25;
// After the line moved the loop is widened back to this age (0.5 Hz): a stall may come with
// a change of pace (SDL's disk driver, whose pace follows the machine's load), which a loop
// narrowed over minutes would take minutes to follow.
constexpr double kAgeAfterMoveSeconds = 1.0;
// The weight of each callback in the jitter's mean square (a few dozen buffers).
constexpr double kJitterWeight = 0.05;

double bandwidthAfter(double elapsed)
{
    if (elapsed <= kWideSeconds)
        return kWideBandwidthHz;
    return std::max(kNarrowBandwidthHz, kWideBandwidthHz * kWideSeconds / elapsed);
}

} // namespace

OutputClock::OutputClock(double sampleRate) : nominal_(1.0 / sampleRate), secondsPerFrame_(nominal_) {}

void OutputClock::restart(double askedAt, int64_t firstFrame, int frames)
{
    secondsPerFrame_ = nominal_;
    anchorTime_ = askedAt;
    anchorFrame_ = firstFrame;
    nextFrame_ = firstFrame + frames;
    elapsed_ = 0;
    updates_ = 1;
    offSince_ = -1;
    lastError_ = 0;
    burst_ = 1;
    lastAsked_ = askedAt;
}

// Second-order loop (as in F. Adriaensen, "Using a DLL to filter time"): the rate follows
// the error by c, the anchor by b.
void OutputClock::feed(double error, int64_t firstFrame, int frames)
{
    const double period = frames * secondsPerFrame_;
    const double omega = 2.0 * M_PI * bandwidthAfter(elapsed_) * period;
    const double b = std::sqrt(2.0) * omega;
    const double c = omega * omega;
    anchorTime_ = timeOf(static_cast<double>(firstFrame)) + b * error;
    anchorFrame_ = firstFrame;
    secondsPerFrame_ += c * error / frames;
    elapsed_ += period;
    updates_++;
}

double OutputClock::onBuffer(double askedAt, int64_t firstFrame, int frames)
{
    if (frames <= 0)
        return 0;
    if (updates_ == 0) {
        restart(askedAt, firstFrame, frames);
        return 0;
    }
    const double error = askedAt - timeOf(static_cast<double>(firstFrame));
    if (firstFrame != nextFrame_) {
        // A stream that skipped frames: begin again here.
        restart(askedAt, firstFrame, frames);
        movedFrom_ = firstFrame;
        return error;
    }
    nextFrame_ = firstFrame + frames;
    const double period = frames * secondsPerFrame_;
    const bool backToBack = askedAt - lastAsked_ < std::min(kBackToBackSeconds, 0.5 * period);
    lastAsked_ = askedAt;
    if (backToBack) {
        // Owed: it says nothing of when the device takes its frames. Where the buffer before
        // came a whole buffer or more behind the line, the device asks for what it is owed at
        // once: it played on from its queue while the thread was held, and is back on its line.
        burst_++;
        deepestBurst_ = std::max(deepestBurst_, burst_);
        if (offSince_ >= 0 && lastError_ >= period - kJitterSeconds)
            offSince_ = -1;
        return 0;
    }
    burst_ = 1;
    lastError_ = error;
    // On the line is as close as the jitter seen lately explains.
    const double onLine = std::clamp(3.0 * std::sqrt(jitterSquared_), kOffLineSeconds, kJitterSeconds);
    if (std::fabs(error) <= onLine) {
        feed(error, firstFrame, frames);
        jitterSquared_ += kJitterWeight * (error * error - jitterSquared_);
        offSince_ = -1;
        return 0;
    }
    if (offSince_ < 0 || (error > 0) != (leastOff_ > 0)) {
        offSince_ = askedAt;
        offFrom_ = firstFrame;
        leastOff_ = error;
        return 0;
    }
    if (std::fabs(error) < std::fabs(leastOff_))
        leastOff_ = error;
    if (askedAt - offSince_ < (leastOff_ > 0 ? kLateRunSeconds : kAheadRunSeconds))
        return 0;
    // A run of late buffers (or of early ones): the device is that far from the line, at
    // least as far as the buffer that came closest.
    const double moved = leastOff_;
    anchorTime_ = timeOf(static_cast<double>(firstFrame)) + moved;
    anchorFrame_ = firstFrame;
    elapsed_ = std::min(elapsed_, kAgeAfterMoveSeconds);
    // A device still falling behind (SDL's disk driver under load) is off the new line from
    // this buffer on already.
    const double beyond = error - moved;
    offSince_ = std::fabs(beyond) > onLine ? askedAt : -1;
    leastOff_ = beyond;
    // The frames that may have been heard after the device went off the line: from the first
    // of the buffers off it, and, on a device that once asked for several at once, as many
    // before it, which its queue may still have held then. (One that never did plays what it
    // asks for as it asks, as SDL's disk driver does.)
    const int queued = deepestBurst_ > 1 ? deepestBurst_ : 0;
    movedFrom_ = std::max<int64_t>(0, offFrom_ - static_cast<int64_t>(queued) * frames);
    offFrom_ = firstFrame;
    return moved;
}

double OutputClock::timeOf(double frame) const
{
    return anchorTime_ + (frame - static_cast<double>(anchorFrame_)) * secondsPerFrame_;
}

double OutputClock::frameAt(double t) const
{
    return static_cast<double>(anchorFrame_) + (t - anchorTime_) / secondsPerFrame_;
}

bool OutputClock::overdue(double now) const
{
    return locked() && now - timeOf(static_cast<double>(nextFrame_)) > kOverdueSeconds;
}

} // namespace audio
