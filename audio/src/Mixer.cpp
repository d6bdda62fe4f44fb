/*
 * Accumulates voices in floats and converts to 16 bits only after the last one, so clipping acts
 * on the chunk's total, not on single voices.
 */
#include "Mixer.h"

#include <algorithm>
#include <cmath>

#include "Pcm.h"

namespace audio {

float masterGain(float volume)
{
    return (volume > 0.0f) ? volume : 0.0f; // also false for NaN
}

namespace mixing {

void addVoice(MixVoice& v, float gain, int fadeFrames, int64_t chunkStart, int frames, float* acc)
{
    const int64_t chunkEnd = chunkStart + frames;
    const int64_t soundEnd = v.startFrame + v.length;
    // Adding fadeFrames to kNoFrame, the largest int64_t, would overflow.
    const int64_t fadeEnd = (v.stopFrame == kNoFrame) ? kNoFrame : v.stopFrame + fadeFrames;
    const int64_t end = std::min({chunkEnd, soundEnd, fadeEnd});
    for (int64_t f = std::max(chunkStart, v.startFrame); f < end; f++) {
        float g = gain;
        // With fadeFrames 4 the factors are 1, 0.75, 0.5, 0.25; the loop ends before zero.
        if (f >= v.stopFrame)
            g *= 1.0f - static_cast<float>(f - v.stopFrame) / static_cast<float>(fadeFrames);
        const int16_t* in = v.samples + (f - v.startFrame) * kOutputChannels;
        float* o = acc + (f - chunkStart) * kOutputChannels;
        o[0] += g * in[0]; // stereo: kOutputChannels is 2
        o[1] += g * in[1];
    }
    // Also reached when the loop ran zero times, as when the fade ended before this chunk.
    if (std::min(soundEnd, fadeEnd) <= chunkEnd)
        v.finished = true;
}

void writeChunk(const float* acc, int frames, int16_t* out)
{
    // Clamping comes first because a sum such as 40000 does not fit int16_t.
    for (int i = 0; i < frames * kOutputChannels; i++)
        out[i] = static_cast<int16_t>(std::lrint(std::clamp(acc[i], -32768.0f, 32767.0f)));
}

} // namespace mixing

} // namespace audio
