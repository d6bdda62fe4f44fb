// The output clock model against simulated devices: steady, jittery, drifting, stalling.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "OutputClock.h"
#include "Pcm.h"

using namespace audio;

namespace {

constexpr int kFrames = 512;

// A device whose frames go out at a steady rate; its callbacks come with uniform jitter.
struct SimulatedDevice {
    double start = 1000.0;     // monotonic time of stream frame 0
    double secondsPerFrame = 1.0 / kDefaultSampleRate;
    double jitter = 0;         // callbacks come up to this much early or late
    std::mt19937 random{12345};

    double frameTime(double frame) const { return start + frame * secondsPerFrame; }
    double callbackTime(int64_t bufferStart)
    {
        std::uniform_real_distribution<double> spread(-jitter, jitter);
        return frameTime(static_cast<double>(bufferStart)) + spread(random);
    }
};

// Runs the clock over `seconds` of buffers; returns the largest error, in seconds, of the
// model's frame for the device's true time of each buffer's start after `settleSeconds`.
double worstErrorAfter(SimulatedDevice& device, OutputClock& clock, double seconds, double settleSeconds,
                       int64_t& frame)
{
    double worst = 0;
    const int64_t end = frame + static_cast<int64_t>(seconds * kDefaultSampleRate);
    const double settleUntil = device.frameTime(static_cast<double>(frame)) + settleSeconds;
    for (; frame < end; frame += kFrames) {
        clock.onBuffer(device.callbackTime(frame), frame, kFrames);
        const double t = device.frameTime(static_cast<double>(frame)) + 0.0123;
        const double truth = static_cast<double>(frame) + 0.0123 / device.secondsPerFrame;
        if (t > settleUntil)
            worst = std::max(worst, std::fabs(clock.frameAt(t) - truth) * device.secondsPerFrame);
    }
    return worst;
}

} // namespace

TEST(OutputClock, SteadyCallbacksGiveTheExactFrame)
{
    SimulatedDevice device;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    EXPECT_LT(worstErrorAfter(device, clock, 5.0, 0.0, frame), 1e-7);
}

TEST(OutputClock, JitteryCallbacksAreSmoothedOut)
{
    SimulatedDevice device;
    device.jitter = 0.003;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    // Locked within a second to about a millisecond, then far below the jitter.
    EXPECT_LT(worstErrorAfter(device, clock, 2.0, 1.0, frame), 0.0015);
    EXPECT_LT(worstErrorAfter(device, clock, 60.0, 30.0, frame), 0.0002);
}

TEST(OutputClock, FollowsADeviceWhoseClockRunsFast)
{
    SimulatedDevice device;
    device.secondsPerFrame = 1.0 / (kDefaultSampleRate * 1.002); // 0.2 % fast
    device.jitter = 0.001;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    EXPECT_LT(worstErrorAfter(device, clock, 60.0, 30.0, frame), 0.0002);
    EXPECT_NEAR(clock.secondsPerFrame(), device.secondsPerFrame, device.secondsPerFrame * 1e-4);
}

TEST(OutputClock, RestartsAfterAStall)
{
    SimulatedDevice device;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    worstErrorAfter(device, clock, 2.0, 0.0, frame);
    device.start += 0.5; // the device stood still for half a second
    EXPECT_NEAR(clock.onBuffer(device.callbackTime(frame), frame, kFrames), 0.5, 1e-6);
    const double t = device.frameTime(static_cast<double>(frame));
    EXPECT_NEAR(clock.frameAt(t), static_cast<double>(frame), 0.5);
}

// Once narrowed, the loop cannot follow a device whose pace changes by whole percents (SDL's
// disk driver, whose pace follows the machine's load): it starts again when the drift passes
// the stall mark, and says by how much every later placement jumps.
TEST(OutputClock, SaysHowFarItJumpsWhenItCannotFollowTheDevice)
{
    SimulatedDevice device;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    worstErrorAfter(device, clock, 30.0, 0.0, frame);
    const double changedAt = device.frameTime(static_cast<double>(frame));
    device.secondsPerFrame *= 1.02; // 2 % slower from here on
    device.start = changedAt - static_cast<double>(frame) * device.secondsPerFrame;
    double jump = 0;
    for (; jump == 0 && frame < 40 * static_cast<int64_t>(kDefaultSampleRate); frame += kFrames)
        jump = clock.onBuffer(device.callbackTime(frame), frame, kFrames);
    EXPECT_GT(jump, OutputClock::kStallSeconds);
    EXPECT_LT(jump, OutputClock::kStallSeconds + 0.001);
}

TEST(OutputClock, RestartsWhenTheStreamSkipsFrames)
{
    SimulatedDevice device;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    worstErrorAfter(device, clock, 1.0, 0.0, frame);
    frame += 10 * kFrames;
    const double now = device.frameTime(static_cast<double>(frame)) + 0.2;
    clock.onBuffer(now, frame, kFrames);
    EXPECT_NEAR(clock.frameAt(now), static_cast<double>(frame), 0.5);
}
