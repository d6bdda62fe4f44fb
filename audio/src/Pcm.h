#ifndef AUDIO_PCM_H
#define AUDIO_PCM_H

// Sound data in the output's own format, so that mixing only scales, adds and clips.

#include <cstdint>
#include <vector>

namespace audio {

constexpr int kOutputChannels = 2;

// The rate of every sound and of the output, unless the output runs at a rate of its own.
constexpr int kDefaultSampleRate = 44100;
// The rate to run at for an output that plays `deviceRate` (0 when it does not say): its
// own when it is 48 kHz, so that the sound server needs no resampling (PipeWire resampled
// a 44.1 kHz stream with a filter's delay, and called back unevenly, up to a period
// early); else the default. Any thread.
int outputSampleRate(int deviceRate);

// Interleaved signed 16-bit stereo, at the rate it was decoded for.
struct Pcm {
    std::vector<int16_t> samples;

    int64_t frames() const { return static_cast<int64_t>(samples.size() / kOutputChannels); }
};

// A decoded sound stops after this many seconds even if its file goes on (a MIDI file of
// ours lasts seconds). The bound also keeps a WAV at a very low sample rate from growing by
// the rate ratio when it is converted: 16 kB at 1 Hz would ask for gigabytes.
constexpr int64_t kMaxSoundSeconds = 120;
inline int64_t maxSoundFrames(int rate) { return kMaxSoundSeconds * rate; }
// Trailing samples this close to zero are silence (about -84 dBFS).
constexpr int kSilenceThreshold = 2;

} // namespace audio

#endif
