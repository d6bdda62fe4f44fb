#ifndef FUZZ_UNITCPULIMIT_H
#define FUZZ_UNITCPULIMIT_H

// Fails an input that costs more than so many seconds of the process's own processor time.
// libFuzzer's -timeout counts wall-clock seconds, which a machine busy with other work
// stretches at random; the processor time an input takes is the same however busy the
// machine is. (fuzz/run.sh keeps a long wall-clock -timeout for inputs that never end.)

#include <time.h>

#include <cstdio>
#include <cstdlib>

class UnitCpuLimit
{
public:
    explicit UnitCpuLimit(double seconds) : limit_(seconds), start_(processCpuSeconds()) {}
    ~UnitCpuLimit()
    {
        const double used = processCpuSeconds() - start_;
        if (used > limit_) {
            // "ERROR: " marks a finding for fuzz/run.sh; abort() makes libFuzzer keep the input.
            std::fprintf(stderr, "==fuzz== ERROR: one input took %.1f s of processor time (limit %.0f s)\n", used, limit_);
            std::abort();
        }
    }
    UnitCpuLimit(const UnitCpuLimit&) = delete;
    UnitCpuLimit& operator=(const UnitCpuLimit&) = delete;

private:
    static double processCpuSeconds()
    {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }

    double limit_;
    double start_;
};

#endif
