// The model of a device's clock against simulated devices: steady, jittery, drifting,
// calling back late while it plays on from its queue, standing still, calling back in bursts.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "FakeSdlDevice.h"
#include "OutputClock.h"
#include "OutputSession.h"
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
// that much late, and once they have for kLateRunSeconds the line moves by as much, at once.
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
    EXPECT_GE(movedAt - resumed, kLateRunSeconds);
    EXPECT_LT(movedAt - resumed, kLateRunSeconds + 2.0 * kFrames / kDefaultSampleRate);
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
    EXPECT_LT(r.moved / r.moves, kJitterSeconds + 0.002);
    EXPECT_LT(run(device, clock, frame, 10.0).worst, kJitterSeconds + 0.002);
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

// Overdue means kOverdueSeconds late: a device that calls back in bursts (eight
// 256-frame buffers every 43 ms, as on a graph running 2048-frame cycles) never is between
// its bursts; one that stops calling back is once that much has passed.
TEST(OutputClock, OverdueOnlyPastTheOverdueMark)
{
    constexpr int kSmall = 256;
    const double cycle = 8.0 * kSmall / 48000;
    OutputClock clock(48000);
    int64_t frame = 0;
    double now = 500.0;
    bool everOverdue = false;
    for (int burst = 0; burst < 100; burst++) {
        for (int k = 0; k < 8; k++, frame += kSmall)
            clock.onBuffer(now, frame, kSmall);
        for (double t = now; t < now + cycle; t += 0.001)
            everOverdue = everOverdue || clock.overdue(t);
        now += cycle;
    }
    EXPECT_FALSE(everOverdue) << "between bursts";
    const double last = now - cycle;
    EXPECT_FALSE(clock.overdue(last + 0.04));
    EXPECT_TRUE(clock.overdue(last + cycle + kOverdueSeconds + 0.001));
}

namespace {

// A melody's starts placed by a session on a modelled clock, against when the fake device
// really plays them: each start's error (later: positive) past its latency and the device's
// own delay, with what the device stood still before it; each spacing's error, with what it
// stood still between the two.
struct Placement {
    double call, error, stoodBefore;
};
struct Spacing {
    double error, stoodBetween;
};
struct Played {
    std::vector<Placement> starts;
    std::vector<Spacing> spacings;
};

Played playOn(audiotest::FakeSdlDevice& device, double seconds, double measureFrom)
{
    const auto& c = device.config();
    std::mt19937 dice(c.seed + 99);
    std::uniform_real_distribution<double> gap(0.06, 0.30);
    std::vector<double> calls;
    for (double t = c.openAt + 0.0013; t < c.openAt + seconds; t += gap(dice))
        calls.push_back(t);
    OutputSession session(c.rate);
    std::vector<std::pair<double, int64_t>> placed; // call, frame
    size_t next = 0;
    int64_t latest = 0;
    while (next < calls.size() || device.nextFrame() <= latest) {
        const int64_t first = device.nextFrame();
        const double asked = device.askNext();
        const double earliest = next < calls.size() && calls[next] <= asked ? calls[next] : -1;
        session.onBuffer(BufferTime{asked, -1}, first, c.frames, earliest, true);
        for (; next < calls.size() && calls[next] <= asked; next++) {
            placed.emplace_back(calls[next], session.place(calls[next]));
            latest = std::max(latest, placed.back().second);
        }
    }
    const double delay = session.latency() + device.steadyDelay();
    Played p;
    for (size_t k = 0; k < placed.size(); k++) {
        const auto& [call, frame] = placed[k];
        const double heard = device.heardAt(frame);
        if (call < c.openAt + measureFrom)
            continue;
        p.starts.push_back({call, heard - call - delay, device.stoodStill(c.openAt, heard)});
        if (k > 0 && placed[k - 1].first >= c.openAt + measureFrom) {
            const double before = device.heardAt(placed[k - 1].second);
            p.spacings.push_back({(heard - before) - (call - placed[k - 1].first), device.stoodStill(before, heard)});
        }
    }
    return p;
}

} // namespace

// The devices behind SDL's audio, as fakes: cards with a queue of 2 and of 6 buffers, whose
// callbacks come late now and then (the card plays on from its queue where it holds enough,
// and the buffers it is owed are then asked for back to back; else it runs dry and stands
// still), cards that stand still 30 ms, 200 ms and 2 s, and SDL's disk driver, 4 to 5 %
// fast, whose late callbacks are never made up for. Every start after the first second is
// where it was asked for within 2 ms, later only by what the device stood still before it
// (the melody goes on as it was, that much later); a spacing is longer only by what the
// device stood still between the two starts.
TEST(OutputClock, PlacesEveryStartWhereTheDeviceHearsIt)
{
    using Config = audiotest::FakeSdlDevice::Config;
    struct Row {
        const char* what;
        int queue;
        double lateEvery, lateMin, lateMax, stallAt, stall, seconds, jitter = 0;
        bool runsDry = true;
    } rows[] = {
        {"a card with a queue of 2, steady", 2, 0, 0, 0, -1, 0, 10},
        {"a card with a queue of 6, steady", 6, 0, 0, 0, -1, 0, 10},
        {"a card with a queue of 2, 1 % of its callbacks 5-49 ms late", 2, 0.01, 0.005, 0.049, -1, 0, 60},
        {"a card with a queue of 6, 1 % of its callbacks 5-49 ms late", 6, 0.01, 0.005, 0.049, -1, 0, 60},
        {"a card with a queue of 6, 5 % of its callbacks 20-49 ms late", 6, 0.05, 0.020, 0.049, -1, 0, 60},
        {"a card with a queue of 6 that never runs dry, 1 % of its callbacks 20-49 ms late", 6, 0.01, 0.020, 0.049,
         -1, 0, 60, 0, false},
        {"a card with a queue of 2, standing still 30 ms", 2, 0, 0, 0, 5, 0.030, 10},
        {"a card with a queue of 6, standing still 30 ms", 6, 0, 0, 0, 5, 0.030, 10},
        {"a card with a queue of 2, standing still 200 ms", 2, 0, 0, 0, 5, 0.200, 10},
        {"a card with a queue of 6, standing still 200 ms", 6, 0, 0, 0, 5, 0.200, 10},
        {"a card with a queue of 2, standing still 2 s", 2, 0, 0, 0, 5, 2.0, 10},
        {"a card with a queue of 6, standing still 2 s", 6, 0, 0, 0, 5, 2.0, 10},
        {"the disk driver, steady", 0, 0, 0, 0, -1, 0, 10},
        {"the disk driver, 1 % of its callbacks 5-49 ms late", 0, 0.01, 0.005, 0.049, -1, 0, 60},
        {"the disk driver, standing still 200 ms", 0, 0, 0, 0, 5, 0.200, 10},
        {"a card with a queue of 2, every callback up to 1 ms late", 2, 0, 0, 0, -1, 0, 20, 0.001},
    };
    struct Size {
        int rate, frames;
    } sizes[] = {{48000, 256}, {44100, 512}};
    for (const Size& size : sizes)
        for (const Row& row : rows) {
            Config config;
            config.rate = size.rate;
            config.frames = size.frames;
            config.queue = row.queue;
            config.lateEvery = row.lateEvery;
            config.lateMin = row.lateMin;
            config.lateMax = row.lateMax;
            config.stallAt = row.stallAt;
            config.stall = row.stall;
            config.jitter = row.jitter;
            config.runsDry = row.runsDry;
            audiotest::FakeSdlDevice device(config);
            const Played p = playOn(device, row.seconds, 1.0);
            const std::string what = std::string(row.what) + ", " + std::to_string(size.frames) + " frames at " +
                                     std::to_string(size.rate) + " Hz";
            ASSERT_GT(p.starts.size(), 10u) << what;
            constexpr double kTolerance = 0.002;
            int early = 0, late = 0, stretched = 0;
            double worstEarly = 0, worstLate = 0, worstSpacing = 0;
            for (const Placement& s : p.starts) {
                if (s.error < -kTolerance)
                    early++;
                if (s.error > s.stoodBefore + kTolerance)
                    late++;
                worstEarly = std::min(worstEarly, s.error);
                worstLate = std::max(worstLate, s.error - s.stoodBefore);
            }
            for (const Spacing& s : p.spacings) {
                if (s.error < -kTolerance || s.error > s.stoodBetween + kTolerance)
                    stretched++;
                worstSpacing = std::max(worstSpacing, std::fabs(s.error) - s.stoodBetween);
            }
            EXPECT_EQ(early, 0) << what << ": " << early << " of " << p.starts.size() << " starts early, by up to "
                                << -worstEarly * 1000 << " ms";
            EXPECT_EQ(late, 0) << what << ": " << late << " of " << p.starts.size()
                               << " starts later than the device stood still, by up to " << worstLate * 1000 << " ms";
            EXPECT_EQ(stretched, 0) << what << ": " << stretched << " of " << p.spacings.size()
                                    << " spacings off by more than the device stood still between, by up to "
                                    << worstSpacing * 1000 << " ms";
        }
}
