#ifndef FUZZ_UNITCPULIMIT_H
#define FUZZ_UNITCPULIMIT_H

// Fails an input by what it did, never by how long it waited for a processor:
//  - one that costs more than so many seconds of the process's own processor time, checked
//    as it runs (so that one computing forever is failed too) and once more at its end;
//  - one that hangs without computing (a lock never released, a read that never returns):
//    its thread spent more than so many seconds (120 by default) neither on a processor nor
//    waiting for one, as the kernel counts it (/proc/self/task/TID/schedstat: time run, time
//    waited).
// A machine busy with other work stretches the wall clock at random (an input at idle
// priority beside a load waited 151 s for a processor once); neither figure grows while
// the input waits. libFuzzer's own -timeout counts the wall clock, so fuzz/run.sh turns it
// off and this is the only limit.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class UnitCpuLimit
{
public:
    explicit UnitCpuLimit(double cpuSeconds, double blockedSeconds = 120)
        : limit_(cpuSeconds), blockedLimit_(blockedSeconds), start_(processCpuSeconds())
    {
        watchdog().begin(this);
    }
    ~UnitCpuLimit()
    {
        watchdog().end();
        const double used = processCpuSeconds() - start_;
        if (used > limit_)
            fail(used, limit_);
    }
    UnitCpuLimit(const UnitCpuLimit&) = delete;
    UnitCpuLimit& operator=(const UnitCpuLimit&) = delete;

private:
    static double seconds(const timespec& ts)
    {
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    static double processCpuSeconds()
    {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return seconds(ts);
    }
    static double monotonicSeconds()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return seconds(ts);
    }

    // Seconds a thread has spent on a processor plus waiting for one, or a negative figure
    // where the kernel keeps no such record (a hang is then timed by the wall clock).
    static double runnableSeconds(long tid)
    {
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (!file)
            return -1;
        unsigned long long runNs = 0, waitNs = 0;
        const bool read = std::fscanf(file, "%llu %llu", &runNs, &waitNs) == 2;
        std::fclose(file);
        return read ? static_cast<double>(runNs + waitNs) * 1e-9 : -1;
    }

    // "ERROR: " marks a finding for fuzz/run.sh; abort() makes libFuzzer keep the input,
    // from whichever thread it comes.
    [[noreturn]] static void fail(double used, double limit)
    {
        std::fprintf(stderr, "==fuzz== ERROR: one input took %.1f s of processor time (limit %.0f s)\n", used, limit);
        std::abort();
    }
    [[noreturn]] static void failBlocked(double blocked, double limit)
    {
        std::fprintf(stderr,
                     "==fuzz== ERROR: one input hangs: %.0f s neither on a processor nor waiting for one (limit %.0f s)\n",
                     blocked, limit);
        std::abort();
    }

    // One thread for the process, looking at the input in hand once a second. An input's
    // blocked time is summed over the seconds the watchdog saw it whole, so that starting
    // an input costs no read of the kernel's record (a text input takes microseconds).
    class Watchdog
    {
    public:
        Watchdog() : thread_([this] { watch(); }) {}
        ~Watchdog()
        {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            wake_.notify_one();
            thread_.join();
        }
        Watchdog(const Watchdog&) = delete;
        Watchdog& operator=(const Watchdog&) = delete;

        void begin(const UnitCpuLimit* unit)
        {
            thread_local const long tid = static_cast<long>(syscall(SYS_gettid));
            const std::lock_guard<std::mutex> lock(mutex_);
            unit_ = unit;
            tid_ = tid;
            ++serial_;
        }
        void end()
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            unit_ = nullptr;
        }

    private:
        void watch()
        {
            unsigned long long seen = 0;  // the input of the last look
            double wallBefore = 0, runnableBefore = 0, blocked = 0;
            std::unique_lock<std::mutex> lock(mutex_);
            while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
                if (!unit_)
                    continue;
                const double used = processCpuSeconds() - unit_->start_;
                if (used > unit_->limit_)
                    fail(used, unit_->limit_);
                const double wall = monotonicSeconds();
                const double runnable = runnableSeconds(tid_);
                if (runnable < 0 && !warned_) {
                    std::fprintf(stderr, "==fuzz== no /proc/self/task/%ld/schedstat: a hang is timed by the wall clock\n",
                                 tid_);
                    warned_ = true;
                }
                if (seen == serial_) {
                    const double waited = runnable < 0 ? 0 : runnable - runnableBefore;
                    blocked += (wall - wallBefore) - waited;
                    if (blocked > unit_->blockedLimit_)
                        failBlocked(blocked, unit_->blockedLimit_);
                } else {
                    seen = serial_;
                    blocked = 0;
                }
                wallBefore = wall;
                runnableBefore = runnable;
            }
        }

        std::mutex mutex_;
        std::condition_variable wake_;
        bool stopping_ = false;
        bool warned_ = false;
        const UnitCpuLimit* unit_ = nullptr;
        long tid_ = 0;
        unsigned long long serial_ = 0;  // inputs begun
        std::thread thread_;  // last: it starts once the rest is made
    };

    static Watchdog& watchdog()
    {
        static Watchdog instance;
        return instance;
    }

    double limit_;
    double blockedLimit_;
    double start_;
};

#endif
