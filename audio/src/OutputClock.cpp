#include "OutputClock.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

// Loop bandwidth: wide while locking, then narrowing as 1/t down to its floor.
constexpr double kWideBandwidthHz = 2.0;
constexpr double kNarrowBandwidthHz = 0.002;
constexpr double kWideSeconds = 0.25;
// After a stall the loop is widened back to this age (0.5 Hz): a stall may come with a
// change of pace (SDL's disk driver, whose pace follows the machine's load), which a loop
// narrowed over minutes would take minutes to follow.
constexpr double kAgeAfterStallSeconds = 1.0;
// Buffers asked for this close together were asked back to back: the caller's thread only
// mixed in between (well under a millisecond), it did not wait for the device.
constexpr double kBackToBackSeconds = 0.001;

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
    lateSince_ = -1;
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
    nextFrame_ = firstFrame + frames;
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
    if (firstFrame != nextFrame_ || error < -kStallSeconds) {
        // A stream that skipped frames, or a device far ahead of its line: begin again here.
        restart(askedAt, firstFrame, frames);
        movedFrom_ = firstFrame;
        return error;
    }
    if (error <= kLateSeconds) {
        lateSince_ = -1;
    } else if (lateSince_ < 0) {
        lateSince_ = askedAt;
        lateFrom_ = firstFrame;
        leastLate_ = error;
    } else {
        leastLate_ = std::min(leastLate_, error);
        if (askedAt - lateSince_ >= kStallSeconds) {
            // Late for kStallSeconds, every buffer: the device stood still that much.
            const double moved = leastLate_;
            anchorTime_ = timeOf(static_cast<double>(firstFrame)) + moved;
            anchorFrame_ = firstFrame;
            nextFrame_ = firstFrame + frames;
            elapsed_ = std::min(elapsed_, kAgeAfterStallSeconds);
            lateSince_ = -1;
            lastAsked_ = askedAt;
            movedFrom_ = lateFrom_;
            return moved;
        }
    }
    // Late buffers move nothing; nor do buffers asked for back to back (a thread catching up
    // after a late callback, on a device that played on from its queue; or a device that
    // asks in bursts), which tell nothing of the device but the first of them. An early
    // error is clipped as a late one would be, so that one early callback moves the line by
    // a hair.
    const bool backToBack = askedAt - lastAsked_ < std::min(kBackToBackSeconds, 0.5 * frames * secondsPerFrame_);
    lastAsked_ = askedAt;
    if (backToBack || error > kLateSeconds) {
        nextFrame_ = firstFrame + frames;
        return 0;
    }
    feed(std::max(error, -kLateSeconds), firstFrame, frames);
    return 0;
}

double OutputClock::timeOf(double frame) const
{
    return anchorTime_ + (frame - static_cast<double>(anchorFrame_)) * secondsPerFrame_;
}

double OutputClock::frameAt(double t) const
{
    return static_cast<double>(anchorFrame_) + (t - anchorTime_) / secondsPerFrame_;
}

bool OutputClock::stalled(double now) const
{
    return locked() && now - timeOf(static_cast<double>(nextFrame_)) > kStallSeconds;
}

} // namespace audio
