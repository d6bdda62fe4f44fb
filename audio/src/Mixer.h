#ifndef AUDIO_MIXER_H
#define AUDIO_MIXER_H

// The mixing step, a pure function over plain buffers: no device, no clock, no lock.
// Positions are frames of the output stream (frame 0 is the first frame ever mixed).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "Pcm.h"

namespace audio {

constexpr int64_t kNoFrame = std::numeric_limits<int64_t>::max();

// One sound playing into the stream. The caller owns the sample memory and keeps it alive
// for as long as the voice is not finished.
struct MixVoice {
    const int16_t* samples = nullptr; // interleaved stereo, device format
    int64_t length = 0;               // in frames
    int64_t startFrame = kNoFrame;    // stream frame of the first sample; kNoFrame: not placed yet
    int64_t stopFrame = kNoFrame;     // stream frame where the fade-out begins; kNoFrame: none
    bool finished = false;            // set by the mixer once the voice can add nothing more
};

// Gain applied to the whole mix for a master volume: the volume itself for 0..n, silence
// for a negative or not-a-number value (the value as stored is never changed).
float masterGain(float volume);

namespace mixing {

// Frames mixed at a time, in floats, before they are clipped into the output.
constexpr int kChunkFrames = 256;
// Adds the part of one voice that falls in [chunkStart, chunkStart + frames) to `acc`, and
// marks the voice finished when it ends there.
void addVoice(MixVoice& v, float gain, int fadeFrames, int64_t chunkStart, int frames, float* acc);
// Clips `frames` frames of sums into 16 bits.
void writeChunk(const float* acc, int frames, int16_t* out);

} // namespace mixing

// Mixes `frames` frames starting at stream frame `bufferStart` into `out` (interleaved
// stereo, overwritten). Each voice sounds from its start frame to its end, or fades out
// linearly over `fadeFrames` frames from its stop frame. Voices not placed yet are skipped;
// voices that reach their end are marked finished. Sums are clipped to 16 bits. `Voice` is
// MixVoice or a record built on it (the engine's voices keep their own fields beside it).
template <class Voice>
void mixVoices(Voice* voices, size_t count, float gain, int fadeFrames, int64_t bufferStart, int16_t* out, int frames)
{
    static_assert(std::is_base_of_v<MixVoice, Voice>, "a voice the mixer can play");
    fadeFrames = std::max(fadeFrames, 1);
    float acc[mixing::kChunkFrames * kOutputChannels];
    for (int done = 0; done < frames; done += mixing::kChunkFrames) {
        const int n = std::min(mixing::kChunkFrames, frames - done);
        const int64_t chunkStart = bufferStart + done;
        std::fill(acc, acc + n * kOutputChannels, 0.0f);
        for (size_t i = 0; i < count; i++) {
            MixVoice& v = voices[i];
            if (v.finished || v.startFrame == kNoFrame || v.startFrame >= chunkStart + n || !v.samples)
                continue;
            mixing::addVoice(v, gain, fadeFrames, chunkStart, n, acc);
        }
        mixing::writeChunk(acc, n, out + static_cast<size_t>(done) * kOutputChannels);
    }
}

} // namespace audio

#endif
