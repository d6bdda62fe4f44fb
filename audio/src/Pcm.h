#ifndef AUDIO_PCM_H
#define AUDIO_PCM_H

// Sound data in the output's own format, so that mixing only scales, adds and clips.

#include <cstdint>
#include <vector>

namespace audio {

constexpr int kOutputChannels = 2;

// The rate of every sound and of the output, unless the engine chose the output's own.
constexpr int kDefaultSampleRate = 44100;
// Frames per second of every sound decoded and of the output. Any thread.
int sampleRate();
// The engine's start, before any sound is decoded or played: from now on every sound and
// the output run at `rate` (kDefaultSampleRate or 48000, see outputSampleRate). Not
// callback-safe.
void setSampleRate(int rate);
// The rate to run at for an output that plays `deviceRate` (0 when it does not say): its
// own when it is 48 kHz, so that the sound server needs no resampling (PipeWire resampled
// a 44.1 kHz stream with a filter's delay, and called back unevenly, up to a period
// early); else the default. Any thread.
int outputSampleRate(int deviceRate);

// Interleaved signed 16-bit stereo at sampleRate().
struct Pcm {
    std::vector<int16_t> samples;

    int64_t frames() const { return static_cast<int64_t>(samples.size() / kOutputChannels); }
};

// A decoded sound stops after this many seconds even if its file goes on (a MIDI file of
// ours lasts seconds). The bound also keeps a WAV at a very low sample rate from growing by
// the rate ratio when it is converted: 16 kB at 1 Hz would ask for gigabytes.
constexpr int64_t kMaxSoundSeconds = 120;
inline int64_t maxSoundFrames() { return kMaxSoundSeconds * sampleRate(); }
// Trailing samples this close to zero are silence (about -84 dBFS).
constexpr int kSilenceThreshold = 2;

} // namespace audio

#endif
