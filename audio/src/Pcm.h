#ifndef AUDIO_PCM_H
#define AUDIO_PCM_H

// Sound data in the output's own format, so that mixing only scales, adds and clips.

#include <cstdint>
#include <vector>

namespace audio {

constexpr int kSampleRate = 44100;
constexpr int kOutputChannels = 2;

// Interleaved signed 16-bit stereo at kSampleRate.
struct Pcm {
    std::vector<int16_t> samples;

    int64_t frames() const { return static_cast<int64_t>(samples.size() / kOutputChannels); }
};

// Drops the trailing frames whose every sample lies within +-threshold.
void trimTrailingSilence(Pcm& pcm, int threshold);

} // namespace audio

#endif
