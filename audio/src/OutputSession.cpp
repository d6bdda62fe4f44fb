#include "OutputSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace audio {

double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

OutputSession::OutputSession(int rate) : rate_(rate), clock_(rate) {}

double OutputSession::onBuffer(const BufferTime& time, int64_t firstFrame, int frames, double earliestWaiting,
                               bool sounding)
{
    if (frames <= 0)
        return 0;
    if (buffers_ == 0)
        serverClock_ = time.heardAt >= 0;
    const double predicted = heard_ + static_cast<double>(frames_) / rate_;
    double heard;
    double modelMoved = 0;
    if (!serverClock_) {
        modelMoved = clock_.onBuffer(time.askedAt, firstFrame, frames);
        heard = clock_.timeOf(static_cast<double>(firstFrame));
    } else {
        heard = (time.heardAt >= 0) ? time.heardAt : predicted; // a buffer the server told nothing of
    }
    const double period = static_cast<double>(frames) / rate_;
    // The delay the starts waiting need, so that the earliest of them is not due before this
    // buffer.
    const double waitingNeed = (earliestWaiting >= 0) ? heard - (earliestWaiting + latency_) : 0.0;
    // The server's latency from a call to the sound, as it settles at this buffer's size.
    const double settledLatency = (time.settledLead >= 0 ? time.settledLead : heard - time.askedAt) + period;
    double jump = 0;
    if (buffers_ == 0) {
        latency_ = serverClock_ ? settledLatency : period + std::max(period, kLeastModelMarginSeconds);
        delay_ = (earliestWaiting >= 0) ? std::max(0.0, heard - (earliestWaiting + latency_)) : 0.0;
    } else {
        // A model's line jumps only where it says it moved: its slope is the device's own
        // pace, which a prediction at the nominal rate would take for a jump at every buffer
        // (half a millisecond a buffer on SDL's disk driver, 4 to 5 % fast).
        jump = serverClock_ ? heard - predicted : modelMoved;
        if (std::fabs(jump) <= kFollowSeconds)
            jump = 0;
        const int64_t stoodFrom = serverClock_ ? firstFrame : clock_.movedFrom();
        if (!sounding) {
            if (silentSince_ < 0)
                silentSince_ = time.askedAt;
            else if (time.askedAt - silentSince_ > kDelayForgottenSeconds)
                delay_ = 0;
        } else {
            silentSince_ = -1;
            if (jump != 0 && latestPlaced_ >= stoodFrom)
                delay_ += jump; // a start placed already sounds that much later: the rest keep its spacing
            else
                delay_ = std::max(delay_, waitingNeed);
            if (serverClock_)
                delay_ = std::max(delay_, settledLatency - latency_);
        }
    }
    buffers_++;
    firstFrame_ = firstFrame;
    frames_ = frames;
    asked_ = time.askedAt;
    heard_ = heard;
    return jump;
}

int64_t OutputSession::place(double stamp)
{
    const int64_t frame = frameFor(stamp);
    latestPlaced_ = std::max(latestPlaced_, frame);
    return frame;
}

int64_t OutputSession::frameFor(double stamp) const
{
    const double framesPerSecond = serverClock_ ? rate_ : 1.0 / clock_.secondsPerFrame();
    const double frame = static_cast<double>(firstFrame_) + (stamp + latency_ + delay_ - heard_) * framesPerSecond;
    // A start whose frame has gone by already (a device far later than its latency) sounds at once.
    return std::max(firstFrame_, static_cast<int64_t>(std::llround(frame)));
}

bool OutputSession::overdue(double now) const
{
    if (buffers_ == 0)
        return false;
    if (!serverClock_)
        return clock_.overdue(now);
    return now - (asked_ + static_cast<double>(frames_) / rate_) > kOverdueSeconds;
}

} // namespace audio
