#include "Pcm.h"

#include <atomic>

namespace audio {

namespace {
std::atomic<int> g_sampleRate{kDefaultSampleRate};
constexpr int kServerRate = 48000;
} // namespace

int sampleRate()
{
    return g_sampleRate.load(std::memory_order_relaxed);
}

void setSampleRate(int rate)
{
    g_sampleRate.store(rate, std::memory_order_relaxed);
}

int outputSampleRate(int deviceRate)
{
    return deviceRate == kServerRate ? kServerRate : kDefaultSampleRate;
}

} // namespace audio
