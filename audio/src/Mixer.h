#ifndef AUDIO_MIXER_H
#define AUDIO_MIXER_H

// The mixing step, a pure function over plain buffers: no device, no clock, no lock.
// Positions are frames of the output stream (frame 0 is the first frame ever mixed).

#include <cstddef>
#include <cstdint>
#include <limits>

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

// Mixes `frames` frames starting at stream frame `bufferStart` into `out` (interleaved
// stereo, overwritten). Each voice sounds from its start frame to its end, or fades out
// linearly over `fadeFrames` frames from its stop frame. Voices not placed yet are skipped;
// voices that reach their end are marked finished. Sums are clipped to 16 bits.
void mixVoices(MixVoice* voices, size_t count, float gain, int fadeFrames, int64_t bufferStart, int16_t* out,
               int frames);

} // namespace audio

#endif
