// The model of a device's clock against simulated devices: steady, jittery, drifting,
// calling back late while it plays on from its queue, standing still, calling back in bursts.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "OutputClock.h"
#include "Pcm.h"

using namespace audio;

namespace {

constexpr int kFrames = 512;

// A device that takes its frames at a steady pace (from `start`, `secondsPerFrame` each,
// standing still `stood` seconds from frame `stoodAt` on). Its buffer at frame f is asked for
// when the device takes f, give or take `jitter`, plus whatever `late` says for that buffer;
// a buffer never comes before the one before it (a late callback's thread catches up).
struct SimulatedDevice {
    double start = 1000.0;
    double secondsPerFrame = 1.0 / kDefaultSampleRate;
    double jitter = 0;
    int64_t stoodAt = -1;
    double stood = 0;
    std::function<double(int64_t buffer)> late = [](int64_t) { return 0.0; };
    std::mt19937 random{12345};
    double lastAsked = 0;

    double frameTime(double frame) const
    {
        return start + frame * secondsPerFrame + (stoodAt >= 0 && frame >= stoodAt ? stood : 0.0);
    }
    double askedAt(int64_t frame)
    {
        std::uniform_real_distribution<double> spread(-jitter, jitter);
        lastAsked = std::max(lastAsked, frameTime(static_cast<double>(frame)) + spread(random) + late(frame / kFrames));
        return lastAsked;
    }
};

struct Figures {
    double worst = 0; // seconds between the model's time of each buffer and the device's
    double moved = 0; // the line's moves, added up
    int moves = 0;
};

// Feeds `seconds` of buffers from `frame` on; the model's error is measured after `settle`.
Figures run(SimulatedDevice& device, OutputClock& clock, int64_t& frame, double seconds, double settle = 0)
{
    Figures r;
    const int64_t end = frame + static_cast<int64_t>(seconds * kDefaultSampleRate);
    const double settledAt = device.frameTime(static_cast<double>(frame)) + settle;
    for (; frame < end; frame += kFrames) {
        const double moved = clock.onBuffer(device.askedAt(frame), frame, kFrames);
        if (moved != 0) {
            r.moved += moved;
            r.moves++;
        }
        const double truth = device.frameTime(static_cast<double>(frame));
        if (truth > settledAt)
            r.worst = std::max(r.worst, std::fabs(clock.timeOf(static_cast<double>(frame)) - truth));
    }
    return r;
}

} // namespace

TEST(OutputClock, FollowsTheDevicesLine)
{
    struct Case {
        const char* what;
        double jitter, paceChange, settle, seconds, worst;
    } cases[] = {
        {"steady", 0, 0, 0, 5, 1e-9},
        {"callbacks 3 ms early or late at random, locked within a second", 0.003, 0, 1, 2, 0.0015},
        {"the same, minutes in", 0.003, 0, 30, 60, 0.0002},
        {"a clock 0.2 % fast, minutes in", 0.001, 1.0 / 1.002, 30, 60, 0.0002},
    };
    for (const Case& c : cases) {
        SimulatedDevice device;
        device.jitter = c.jitter;
        if (c.paceChange)
            device.secondsPerFrame *= c.paceChange;
        OutputClock clock(kDefaultSampleRate);
        int64_t frame = 0;
        const Figures r = run(device, clock, frame, c.seconds, c.settle);
        EXPECT_LT(r.worst, c.worst) << c.what;
        EXPECT_EQ(r.moves, 0) << c.what;
    }
}

// Callbacks that come 20 to 49 ms late while the device plays on from its queue (the caller's
// thread was held; the buffers after it then come at once): the line does not move.
TEST(OutputClock, LateCallbacksWhileTheDevicePlaysOnMoveNothing)
{
    struct Case {
        double every, seconds, settle, worst;
    } cases[] = {
        {0.01, 0.5, 0, 1e-6}, {0.01, 60, 0, 1e-6}, {0.003, 60, 0, 1e-6}};
    for (const Case& c : cases) {
        SimulatedDevice device;
        std::mt19937 dice(7);
        std::bernoulli_distribution happens(c.every);
        std::uniform_real_distribution<double> lateness(0.020, 0.049);
        device.late = [&](int64_t buffer) { return buffer > 0 && happens(dice) ? lateness(dice) : 0.0; };
        OutputClock clock(kDefaultSampleRate);
        int64_t frame = 0;
        const Figures r = run(device, clock, frame, c.seconds, c.settle);
        EXPECT_LT(r.worst, c.worst) << "late every " << c.every << ", over " << c.seconds << " s";
        EXPECT_EQ(r.moves, 0) << "late every " << c.every << ", over " << c.seconds << " s";
    }
}

// A device that stood still (half a second: a server stopped a moment): its buffers all come
// that much late, and once they have for kStallSeconds the line moves by as much, at once.
TEST(OutputClock, MovesByAStallOnceLaterBuffersConfirmIt)
{
    SimulatedDevice device;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    run(device, clock, frame, 2.0);
    device.stoodAt = frame;
    device.stood = 0.5;
    const double resumed = device.frameTime(static_cast<double>(frame));
    double movedAt = -1, moved = 0;
    for (int k = 0; k < 20 && movedAt < 0; k++, frame += kFrames) {
        const double asked = device.askedAt(frame);
        moved = clock.onBuffer(asked, frame, kFrames);
        if (moved != 0)
            movedAt = asked;
    }
    EXPECT_NEAR(moved, 0.5, 1e-6);
    EXPECT_GE(movedAt - resumed, OutputClock::kStallSeconds);
    EXPECT_LT(movedAt - resumed, OutputClock::kStallSeconds + 2.0 * kFrames / kDefaultSampleRate);
    EXPECT_LT(run(device, clock, frame, 1.0).worst, 1e-6);
}

// A device whose pace changes by 2 % (SDL's disk driver follows the machine's load): the line
// follows it in small moves, none larger than a late callback's mark and a buffer's drift.
TEST(OutputClock, FollowsAChangeOfPaceInSmallMoves)
{
    SimulatedDevice device;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    run(device, clock, frame, 30.0);
    const double changedAt = device.frameTime(static_cast<double>(frame));
    device.secondsPerFrame *= 1.02;
    device.start = changedAt - static_cast<double>(frame) * device.secondsPerFrame;
    const Figures r = run(device, clock, frame, 10.0);
    EXPECT_GT(r.moves, 0);
    EXPECT_LT(r.moved / r.moves, OutputClock::kLateSeconds + 0.002);
    EXPECT_LT(run(device, clock, frame, 10.0).worst, OutputClock::kLateSeconds + 0.002);
}

TEST(OutputClock, BeginsAgainWhenTheStreamSkipsFrames)
{
    SimulatedDevice device;
    OutputClock clock(kDefaultSampleRate);
    int64_t frame = 0;
    run(device, clock, frame, 1.0);
    frame += 10 * kFrames;
    const double asked = device.frameTime(static_cast<double>(frame)) + 0.2;
    EXPECT_NEAR(clock.onBuffer(asked, frame, kFrames), 0.2, 1e-6);
    EXPECT_NEAR(clock.frameAt(asked), static_cast<double>(frame), 0.5);
}

// Stalled means OutputClock::kStallSeconds overdue: a device that calls back in bursts (eight
// 256-frame buffers every 43 ms, as on a graph running 2048-frame cycles) never is between
// its bursts; one that stops calling back is once that much has passed.
TEST(OutputClock, StalledOnlyOnceOverdueByTheStallMark)
{
    constexpr int kSmall = 256;
    const double cycle = 8.0 * kSmall / 48000;
    OutputClock clock(48000);
    int64_t frame = 0;
    double now = 500.0;
    bool everStalled = false;
    for (int burst = 0; burst < 100; burst++) {
        for (int k = 0; k < 8; k++, frame += kSmall)
            clock.onBuffer(now, frame, kSmall);
        for (double t = now; t < now + cycle; t += 0.001)
            everStalled = everStalled || clock.stalled(t);
        now += cycle;
    }
    EXPECT_FALSE(everStalled) << "between bursts";
    const double last = now - cycle;
    EXPECT_FALSE(clock.stalled(last + 0.04));
    EXPECT_TRUE(clock.stalled(last + cycle + OutputClock::kStallSeconds + 0.001));
}
