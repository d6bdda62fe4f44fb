// Where starts go, on simulated cards: an ideal card that takes its frames at a steady pace
// while its callbacks now and then come late (it plays on from its queue), or that stands
// still a while; told by a model of its clock (SDL's drivers) or by the server's own clock
// (PipeWire's). A melody of starts called at irregular moments; each start's error is how much
// later than its call plus the session's latency the card takes it, each spacing's error how
// much the interval between two starts in the card differs from the interval between their
// calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "OutputSession.h"

using namespace audio;

namespace {

enum class Trouble {
    None,
    Late,    // 1 % of the callbacks come 20 to 49 ms late, the card playing on
    Stall30, // the card stands still 30 ms
    Stall200 // the card stands still 200 ms
};

const char* name(Trouble t)
{
    switch (t) {
    case Trouble::None: return "steady";
    case Trouble::Late: return "1 % late";
    case Trouble::Stall30: return "stood still 30 ms";
    case Trouble::Stall200: return "stood still 200 ms";
    }
    return "?";
}

struct Card {
    int rate;
    int frames;
    bool serverClock;   // tells when each buffer is heard (else the session models it)
    Trouble trouble;
    double troubleAt;   // seconds into the session
    double start = 100.0;

    double stall() const
    {
        return trouble == Trouble::Stall30 ? 0.030 : trouble == Trouble::Stall200 ? 0.200 : 0.0;
    }
    // When the card takes frame f.
    double frameTime(int64_t f) const
    {
        const double t = start + static_cast<double>(f) / rate;
        return (stall() > 0 && t >= start + troubleAt) ? t + stall() : t;
    }
};

struct Errors {
    std::vector<double> starts, spacings; // seconds
    double stall = 0;                     // how long the card stood still before the starts measured
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double worst(const std::vector<double>& v)
{
    double w = 0;
    for (double x : v)
        w = std::max(w, std::fabs(x));
    return w;
}

// A melody played on the card for the trouble's time and two seconds more. Starts called
// before `measureFrom` seconds into the session are not measured.
Errors play(const Card& card, double measureFrom)
{
    std::mt19937 dice(2024);
    std::bernoulli_distribution lateNow(0.01);
    std::uniform_real_distribution<double> lateness(0.020, 0.049), gap(0.06, 0.30);
    OutputSession session(card.rate);
    const double end = card.start + card.troubleAt + 2.0;
    std::vector<double> calls;
    for (double t = card.start + 0.0013; t < end; t += gap(dice))
        calls.push_back(t);
    size_t next = 0;
    double asked = 0;
    std::vector<std::pair<double, int64_t>> placed; // call, frame
    for (int64_t f = 0; card.frameTime(f) < end + 0.1; f += card.frames) {
        const double due = card.frameTime(f);
        const bool late = card.trouble == Trouble::Late && due >= card.start + card.troubleAt && lateNow(dice);
        asked = std::max(asked, due + (late ? lateness(dice) : 0.0)); // a late thread catches up
        BufferTime time;
        if (card.serverClock) {
            time.askedAt = due; // the graph's cycle
            time.heardAt = due + 2.0 * card.frames / card.rate;
        } else {
            time.askedAt = asked;
        }
        const double earliest = next < calls.size() && calls[next] <= asked ? calls[next] : -1;
        session.onBuffer(time, f, card.frames, earliest, true);
        for (; next < calls.size() && calls[next] <= asked; next++)
            placed.emplace_back(calls[next], session.place(calls[next]));
    }
    Errors e;
    const double latency = session.latency() - (card.serverClock ? 2.0 * card.frames / card.rate : 0.0);
    for (size_t k = 0; k < placed.size(); k++) {
        const auto& [call, frame] = placed[k];
        if (call < card.start + measureFrom)
            continue;
        e.starts.push_back(card.frameTime(frame) - call - latency);
        if (k > 0 && placed[k - 1].first >= card.start + measureFrom)
            e.spacings.push_back((card.frameTime(frame) - card.frameTime(placed[k - 1].second)) - (call - placed[k - 1].first));
    }
    e.stall = card.stall();
    return e;
}

} // namespace

// Every start lands its session's latency after its call, and neighbouring starts keep the
// spacing of their calls: within a tenth of a millisecond on a steady card; within 2 ms once
// the session has run a second, whatever the callbacks do. Where the card stood still, the
// melody goes on as it was, that much later: one spacing is longer by at most the stall (the
// notes heard before it, then those after it), and no start is later than the stall.
TEST(OutputSession, PlacesEveryStartOnTheCardsLine)
{
    struct Size {
        int rate, frames;
    } sizes[] = {{48000, 256}, {44100, 512}};
    for (const Size& size : sizes)
        for (bool serverClock : {false, true})
            for (double troubleAt : {0.1, 1.0, 60.0})
                for (Trouble trouble : {Trouble::None, Trouble::Late, Trouble::Stall30, Trouble::Stall200}) {
                    const Card card{size.rate, size.frames, serverClock, trouble, troubleAt};
                    const std::string what = std::string(name(trouble)) + " at " + std::to_string(troubleAt) +
                                             " s, " + std::to_string(size.frames) + " frames at " +
                                             std::to_string(size.rate) + (serverClock ? ", server's clock" : ", modelled");
                    const Errors e = play(card, 1.0);
                    ASSERT_GT(e.starts.size(), 3u) << what;
                    const double tolerance = (trouble == Trouble::None) ? 0.0001 : 0.002;
                    const auto off = [&](double x) { return x < -tolerance || x > e.stall + tolerance; };
                    EXPECT_EQ(std::count_if(e.starts.begin(), e.starts.end(), off), 0)
                        << what << ": starts off by " << -percentile(e.starts, 0) << " to " << percentile(e.starts, 1);
                    const auto stretched = [&](double x) { return std::fabs(x) > tolerance; };
                    EXPECT_LE(std::count_if(e.spacings.begin(), e.spacings.end(), stretched), e.stall > 0 ? 1 : 0)
                        << what;
                    EXPECT_LE(worst(e.spacings), e.stall + tolerance) << what;
                }
}

// Starts made while the device was opening, before its first buffer, keep their spacing:
// the first of them sounds at once, the others after it as they were called.
TEST(OutputSession, StartsMadeBeforeTheFirstBufferKeepTheirSpacing)
{
    OutputSession session(48000);
    const double first = 10.0;
    const double opened = first + 0.040; // 40 ms to open, longer than the latency
    session.onBuffer(BufferTime{opened, -1}, 0, 256, first, true);
    const int64_t a = session.frameFor(first);
    const int64_t b = session.frameFor(first + 0.1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b - a, 4800);
}

// A start placed before the graph stood still sounds that much later, and so do the starts
// after it; the delay is forgotten after a second of silence: the next melody starts its
// latency after its call again.
TEST(OutputSession, ForgetsTheDelayAfterASecondOfSilence)
{
    const int frames = 256, rate = 48000;
    const double period = static_cast<double>(frames) / rate;
    OutputSession session(rate);
    double t = 5.0;
    int64_t f = 0;
    auto buffer = [&](bool sounding) {
        session.onBuffer(BufferTime{t, t + 0.01}, f, frames, -1, sounding);
        t += period;
        f += frames;
    };
    for (int k = 0; k < 50; k++)
        buffer(true);
    session.place(t - 0.001); // due after the next buffer
    t += 0.3;                 // the graph stood still 300 ms during a melody
    buffer(true);
    EXPECT_NEAR(session.delay(), 0.3, 1e-9);
    for (int k = 0; k < 1.2 / period; k++)
        buffer(false);
    EXPECT_EQ(session.delay(), 0);
    const double call = t - 0.001;
    buffer(true);
    EXPECT_NEAR(static_cast<double>(session.frameFor(call) - (f - frames)) / rate,
                call + session.latency() - (t - period + 0.01), 1.0 / rate);
}

namespace {

// A graph whose quantum changes under a melody, told by the server's clock: each cycle asks
// for a buffer of the quantum of its time, and lasts as long as the cycle before it (the
// driver's timer is set a cycle ahead); each buffer is heard as the next cycle begins, the
// sink's own delay later. The frames thus play back to back, one line; what changes is how
// far ahead of the sound a buffer is asked for.
struct QuantumChange {
    int rate;
    int from, to;   // frames of a cycle before the change, and after it
    double back;    // seconds after the change when the quantum is `from` again (< 0: never)
    double changeAt = 1.5;
    double sinkDelay = 0.002;
    double start = 100.0;

    int quantumAt(double t) const
    {
        const double since = t - (start + changeAt);
        return (since >= 0 && (back < 0 || since < back)) ? to : from;
    }
    double end() const { return start + changeAt + std::max(back, 0.0) + 2.0; }
};

// Starts and spacings as play() measures them, against the session's latency.
Errors playOver(const QuantumChange& graph)
{
    std::mt19937 dice(2024);
    std::uniform_real_distribution<double> gap(0.06, 0.30);
    OutputSession session(graph.rate);
    std::vector<double> calls;
    for (double t = graph.start + 0.0013; t < graph.end(); t += gap(dice))
        calls.push_back(t);
    const double firstHeard = graph.start + static_cast<double>(graph.from) / graph.rate + graph.sinkDelay;
    const auto heardAt = [&](int64_t f) { return firstHeard + static_cast<double>(f) / graph.rate; };
    size_t next = 0;
    std::vector<std::pair<double, int64_t>> placed; // call, frame
    int lastQuantum = graph.from;
    int64_t f = 0;
    for (double cycle = graph.start; cycle < graph.end() + 0.1;) {
        const int frames = graph.quantumAt(cycle);
        BufferTime time;
        time.askedAt = cycle;
        time.heardAt = heardAt(f);
        time.settledLead = graph.sinkDelay + static_cast<double>(frames) / graph.rate;
        const double earliest = next < calls.size() && calls[next] <= cycle ? calls[next] : -1;
        session.onBuffer(time, f, frames, earliest, true);
        for (; next < calls.size() && calls[next] <= cycle; next++)
            placed.emplace_back(calls[next], session.place(calls[next]));
        cycle += static_cast<double>(f == 0 ? frames : lastQuantum) / graph.rate;
        lastQuantum = frames;
        f += frames;
    }
    Errors e;
    for (size_t k = 0; k < placed.size(); k++) {
        const auto& [call, frame] = placed[k];
        if (call < graph.start + 1.0)
            continue;
        e.starts.push_back(heardAt(frame) - call - session.latency());
        if (k > 0 && placed[k - 1].first >= graph.start + 1.0)
            e.spacings.push_back((heardAt(frame) - heardAt(placed[k - 1].second)) - (call - placed[k - 1].first));
    }
    return e;
}

} // namespace

// The graph's quantum made larger under a melody (pw-metadata's clock.force-quantum) makes its
// latency larger: the one note due across the change comes that much later, once, and the
// others keep their spacing with it; made smaller, or given back, no note moves. Exact but
// for a frame's rounding.
TEST(OutputSession, FollowsAChangeOfTheGraphsQuantumOnce)
{
    const QuantumChange changes[] = {
        {48000, 256, 1024, -1}, {48000, 256, 1024, 2.0}, {48000, 1024, 256, -1}, {48000, 1024, 256, 2.0},
        {44100, 512, 2048, 2.0}, {48000, 64, 256, 0.5},
    };
    constexpr double kTolerance = 0.0001;
    for (const QuantumChange& graph : changes) {
        const std::string what = std::to_string(graph.from) + " -> " + std::to_string(graph.to) + " frames" +
                                 (graph.back >= 0 ? " and back " + std::to_string(graph.back) + " s later" : "") +
                                 " at " + std::to_string(graph.rate);
        // How much longer a call waits for its sound once the cycles are longer.
        const double growth = 2.0 * std::max(0, graph.to - graph.from) / graph.rate;
        const Errors e = playOver(graph);
        ASSERT_GT(e.spacings.size(), 10u) << what;
        const auto off = [&](double x) { return x < -kTolerance || x > growth + kTolerance; };
        EXPECT_EQ(std::count_if(e.starts.begin(), e.starts.end(), off), 0)
            << what << ": starts off by " << percentile(e.starts, 0) << " to " << percentile(e.starts, 1);
        const auto stretched = [&](double x) { return std::fabs(x) > kTolerance; };
        EXPECT_LE(std::count_if(e.spacings.begin(), e.spacings.end(), stretched), growth > 0 ? 1 : 0)
            << what << ": spacings off by up to " << worst(e.spacings);
        EXPECT_LE(worst(e.spacings), growth + kTolerance) << what;
    }
}
