/*
 * Narrows any device rate to one of two.
 */
#include "Pcm.h"

namespace audio {

namespace {
constexpr int kServerRate = 48000;
} // namespace

int outputSampleRate(int deviceRate)
{
    // Even 96000 gives 44100.
    return deviceRate == kServerRate ? kServerRate : kDefaultSampleRate;
}

} // namespace audio
