#include "OutputClock.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

// Loop bandwidth: wide while locking, then narrowing as 1/t down to its floor.
constexpr double kWideBandwidthHz = 2.0;
constexpr double kNarrowBandwidthHz = 0.002;
constexpr double kWideSeconds = 0.25;

double bandwidthAfter(double elapsed)
{
    if (elapsed <= kWideSeconds)
        return kWideBandwidthHz;
    return std::max(kNarrowBandwidthHz, kWideBandwidthHz * kWideSeconds / elapsed);
}

} // namespace

OutputClock::OutputClock(double sampleRate) : nominalRate_(1.0 / sampleRate), rate_(nominalRate_) {}

void OutputClock::restart(double now, int64_t bufferStart, int frames)
{
    rate_ = nominalRate_;
    t0_ = now;
    f0_ = bufferStart;
    t1_ = now + frames * rate_;
    f1_ = bufferStart + frames;
    elapsed_ = 0;
    updates_ = 1;
}

double OutputClock::onBuffer(double now, int64_t bufferStart, int frames)
{
    const double error = now - t1_;
    if (updates_ == 0 || bufferStart != f1_ || std::fabs(error) > kStallSeconds || frames <= 0) {
        const double jump = (updates_ == 0) ? 0 : error;
        restart(now, bufferStart, std::max(frames, 1));
        return jump;
    }
    // Second-order loop (as in F. Adriaensen, "Using a DLL to filter time"): the phase
    // follows the error by b, the period by c.
    const double period = frames * rate_;
    const double omega = 2.0 * M_PI * bandwidthAfter(elapsed_) * period;
    const double b = std::sqrt(2.0) * omega;
    const double c = omega * omega;
    t0_ = t1_;
    f0_ = f1_;
    rate_ += c * error / frames;
    t1_ += b * error + frames * rate_;
    f1_ = bufferStart + frames;
    elapsed_ += period;
    updates_++;
    return 0;
}

double OutputClock::frameAt(double t) const
{
    return f0_ + (t - t0_) * static_cast<double>(f1_ - f0_) / (t1_ - t0_);
}

} // namespace audio
