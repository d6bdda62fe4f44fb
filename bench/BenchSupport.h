#ifndef BENCH_BENCHSUPPORT_H
#define BENCH_BENCHSUPPORT_H

// Small helpers shared by the audio benchmarks: timing, statistics, finding rsrc/.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct Stats {
    double median, p95, max;
};

inline Stats statsOf(std::vector<double> v)
{
    if (v.empty())
        return {NAN, NAN, NAN};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), v.back()};
}

// Moves to the folder that holds rsrc/sound/pianoMid: the current one or one above it,
// or the source folder above the executable's build folder.
inline bool enterProjectRoot(const char* argv0)
{
    auto hasSamples = [](const std::string& dir) {
        return access((dir + "/rsrc/sound/pianoMid/octave4/la.mid").c_str(), R_OK) == 0;
    };
    std::vector<std::string> candidates = {".", "..", "../..", "../../.."};
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = (n > 0) ? std::string(exe, static_cast<size_t>(n)) : std::string(argv0);
    for (int up = 0; up < 4; up++) {
        dir = dir.substr(0, dir.find_last_of('/'));
        candidates.push_back(dir);
    }
    for (const std::string& c : candidates)
        if (hasSamples(c))
            return chdir(c.c_str()) == 0;
    std::fprintf(stderr, "rsrc/sound/pianoMid not found: run from the project folder\n");
    return false;
}

} // namespace bench

#endif
