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

// A decoded sound stops here even if its file goes on (a MIDI file of ours lasts seconds).
// The bound also keeps a WAV at a very low sample rate from growing by the rate ratio when
// it is converted: 16 kB at 1 Hz would ask for gigabytes.
constexpr int64_t kMaxSoundFrames = 120LL * kSampleRate;
// Trailing samples this close to zero are silence (about -84 dBFS).
constexpr int kSilenceThreshold = 2;

} // namespace audio

#endif
