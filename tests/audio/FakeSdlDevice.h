#ifndef TESTS_AUDIO_FAKESDLDEVICE_H
#define TESTS_AUDIO_FAKESDLDEVICE_H

// Fakes of the devices behind SDL's audio, without threads: each says when it asks for each
// buffer, and knows when each of its frames is really heard, which the engine never learns.
//  - A card with a queue of `queue` buffers (PulseAudio, ALSA): it asks for a buffer as soon
//    as the queue has room for one, so it asks for the first `queue` at once when it opens.
//    Its hardware plays the queued frames at a steady pace, and stands still where the queue
//    runs dry (an underrun: what a callback later than the queue holds costs) or where it is
//    told to stand still. The thread that answers is late now and then; it then asks for the
//    buffers the card is owed back to back, as SDL's audio thread does.
//  - SDL's disk driver: it writes a buffer, then sleeps the buffer's length in whole
//    milliseconds (the file runs 4 to 5 % fast), so a late callback is never made up for: the
//    file's own time stands still by as much.
// The frames heard are those of the stream in order; a stall is recorded with when and how
// long the hardware stood still, so that a test can bound what each start may be off by.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace audiotest {

class FakeSdlDevice
{
public:
    struct Config {
        int rate = 48000;
        int frames = 256;
        int queue = 2;              // buffers a card holds; 0: SDL's disk driver
        double openAt = 100.0;      // when the device opens (monotonic seconds)
        double lateEvery = 0;       // share of the callbacks that come late...
        double lateMin = 0, lateMax = 0; // ...by this many seconds
        double troublesFrom = 1.0;  // seconds after the open before any late callback or stall
        double stallAt = -1;        // seconds after the open at which the hardware stands still...
        double stall = 0;           // ...this long
        double jitter = 0;          // callbacks come up to this much late at random
        bool runsDry = true;        // false: an ideal card, which plays on however late a callback
        unsigned seed = 1;
    };

    // Where and how long the device stood still, in the time of its hardware.
    struct Stall {
        double at, seconds;
    };

    explicit FakeSdlDevice(const Config& config) : c_(config), random_(config.seed) {}

    const Config& config() const { return c_; }
    double period() const { return static_cast<double>(c_.frames) / c_.rate; }

    // Asks for the next buffer: the time it is asked for. Its first frame is
    // buffersAsked() * frames, before the call.
    double askNext()
    {
        const size_t n = asked_.size();
        const double late = lateness();
        double asked;
        if (c_.queue == 0) {
            // The disk driver: a write, then a sleep of the buffer's whole milliseconds.
            const double sleep = std::floor(period() * 1000.0) / 1000.0 + kDiskOverhead;
            asked = (n == 0 ? c_.openAt : asked_.back() + sleep) + late;
            const double stalled = stallDue(asked);
            asked += stalled;
            if (stalled + late > 0)
                stalls_.push_back(Stall{asked - stalled - late, stalled + late});
            plays_.push_back(asked);
            paces_.push_back(sleep / c_.frames);
        } else {
            const size_t q = static_cast<size_t>(c_.queue);
            const double room = (n < q) ? c_.openAt : plays_[n - q] + period(); // buffer n - q played out
            asked = std::max(room + late, n == 0 ? room : asked_.back() + kMixSeconds);
            // The hardware plays it once the one before has played out and it has come, later
            // where it was told to stand still meanwhile.
            const double previousEnd = (n == 0) ? c_.openAt + kMixSeconds : plays_.back() + period();
            double play = c_.runsDry ? std::max(previousEnd, asked + kMixSeconds) : previousEnd;
            if (play > previousEnd && n > 0)
                stalls_.push_back(Stall{previousEnd, play - previousEnd}); // ran dry
            const double stalled = stallDue(play);
            if (stalled > 0)
                stalls_.push_back(Stall{play, stalled});
            plays_.push_back(play + stalled);
            paces_.push_back(1.0 / c_.rate);
        }
        asked_.push_back(asked);
        return asked;
    }

    size_t buffersAsked() const { return asked_.size(); }
    int64_t nextFrame() const { return static_cast<int64_t>(asked_.size()) * c_.frames; }

    // When the device is heard playing stream frame `frame` (of a buffer asked for already).
    double heardAt(int64_t frame) const
    {
        const size_t n = static_cast<size_t>(frame / c_.frames);
        return plays_.at(n) + static_cast<double>(frame - static_cast<int64_t>(n) * c_.frames) * paces_.at(n);
    }

    // Seconds from a buffer's request to its first frame heard, on a steady device: a card
    // asks for a buffer once the one `queue` before has played out; the disk driver's file is
    // "heard" as it is written.
    double steadyDelay() const { return c_.queue == 0 ? 0.0 : (c_.queue - 1) * period() + kMixSeconds; }

    // Seconds the device stood still over [from, to) of its hardware's time.
    double stoodStill(double from, double to) const
    {
        double total = 0;
        for (const Stall& s : stalls_)
            if (s.at >= from && s.at < to)
                total += s.seconds;
        return total;
    }
    const std::vector<Stall>& stalls() const { return stalls_; }

    // A callback's mixing, between buffers asked for back to back.
    static constexpr double kMixSeconds = 0.00005;
    // What the disk driver spends beyond its sleep, writing a buffer.
    static constexpr double kDiskOverhead = 0.0001;

private:
    double lateness()
    {
        const size_t n = asked_.size();
        const double sinceOpen = (n == 0) ? 0 : asked_.back() - c_.openAt;
        double late = 0;
        if (c_.jitter > 0)
            late += std::uniform_real_distribution<double>(0, c_.jitter)(random_);
        if (c_.lateEvery > 0 && sinceOpen >= c_.troublesFrom &&
            std::bernoulli_distribution(c_.lateEvery)(random_))
            late += std::uniform_real_distribution<double>(c_.lateMin, c_.lateMax)(random_);
        return late;
    }

    // The hardware's stall, once, where it plays from `t` on.
    double stallDue(double t)
    {
        if (c_.stallAt < 0 || stallDone_ || t < c_.openAt + c_.stallAt)
            return 0;
        stallDone_ = true;
        return c_.stall;
    }

    Config c_;
    std::mt19937 random_;
    std::vector<double> asked_; // when each buffer was asked for
    std::vector<double> plays_; // when its first frame is heard
    std::vector<double> paces_; // seconds per frame within it
    std::vector<Stall> stalls_;
    bool stallDone_ = false;
};

} // namespace audiotest

#endif
