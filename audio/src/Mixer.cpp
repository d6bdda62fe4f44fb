#include "Mixer.h"

#include <algorithm>
#include <cmath>

#include "Pcm.h"

namespace audio {

float masterGain(float volume)
{
    return (volume > 0.0f) ? volume : 0.0f; // also false for NaN
}

namespace {

constexpr int kChunkFrames = 256;

// Adds the part of one voice that falls in [chunkStart, chunkStart + frames) to acc.
void addVoice(MixVoice& v, float gain, int fadeFrames, int64_t chunkStart, int frames, float* acc)
{
    const int64_t chunkEnd = chunkStart + frames;
    const int64_t soundEnd = v.startFrame + v.length;
    const int64_t fadeEnd = (v.stopFrame == kNoFrame) ? kNoFrame : v.stopFrame + fadeFrames;
    const int64_t end = std::min({chunkEnd, soundEnd, fadeEnd});
    for (int64_t f = std::max(chunkStart, v.startFrame); f < end; f++) {
        float g = gain;
        if (f >= v.stopFrame)
            g *= 1.0f - static_cast<float>(f - v.stopFrame) / static_cast<float>(fadeFrames);
        const int16_t* in = v.samples + (f - v.startFrame) * kOutputChannels;
        float* o = acc + (f - chunkStart) * kOutputChannels;
        o[0] += g * in[0];
        o[1] += g * in[1];
    }
    if (std::min(soundEnd, fadeEnd) <= chunkEnd)
        v.finished = true;
}

} // namespace

void mixVoices(MixVoice* voices, size_t count, float gain, int fadeFrames, int64_t bufferStart, int16_t* out,
               int frames)
{
    fadeFrames = std::max(fadeFrames, 1);
    float acc[kChunkFrames * kOutputChannels];
    for (int done = 0; done < frames; done += kChunkFrames) {
        const int n = std::min(kChunkFrames, frames - done);
        const int64_t chunkStart = bufferStart + done;
        std::fill(acc, acc + n * kOutputChannels, 0.0f);
        for (size_t i = 0; i < count; i++) {
            MixVoice& v = voices[i];
            if (v.finished || v.startFrame == kNoFrame || v.startFrame >= chunkStart + n || !v.samples)
                continue;
            addVoice(v, gain, fadeFrames, chunkStart, n, acc);
        }
        int16_t* o = out + static_cast<size_t>(done) * kOutputChannels;
        for (int i = 0; i < n * kOutputChannels; i++)
            o[i] = static_cast<int16_t>(std::lrint(std::clamp(acc[i], -32768.0f, 32767.0f)));
    }
}


} // namespace audio
