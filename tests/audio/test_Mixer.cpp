// The mixing step on plain buffers: placement, fades, master gain, clipping, end of voices.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Mixer.h"
#include "Pcm.h"

using namespace audio;

namespace {

// A constant stereo sound, `frames` long.
std::vector<int16_t> constantSound(int frames, int16_t value)
{
    return std::vector<int16_t>(static_cast<size_t>(frames) * 2, value);
}

// The voice only points into `samples`, so the vector must outlive it; a temporary would leave the
// pointer dangling. Length counts stereo frames, half the number of samples.
MixVoice voiceOf(const std::vector<int16_t>& samples, int64_t startFrame, int64_t stopFrame = kNoFrame)
{
    MixVoice v;
    v.samples = samples.data();
    v.length = static_cast<int64_t>(samples.size() / 2);
    v.startFrame = startFrame;
    v.stopFrame = stopFrame;
    return v;
}

// The buffer is prefilled with 12345, so a test that expects silence also proves that mixVoices
// overwrites what was there. The voice is taken by reference so that its `finished` flag reaches
// the caller and carries over to a following buffer.
std::vector<int16_t> mixOne(MixVoice& v, float gain, int fade, int64_t bufferStart, int frames)
{
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2, 12345);
    mixVoices(&v, 1, gain, fade, bufferStart, out.data(), frames);
    return out;
}

} // namespace

TEST(Mixer, VoiceStartsAtItsFrameInsideTheBuffer)
{
    const auto sound = constantSound(1000, 1000);
    MixVoice v = voiceOf(sound, 1037);
    const auto out = mixOne(v, 1.0f, 10, 1024, 512);
    for (int f = 0; f < 512; f++) {
        // The buffer begins at stream frame 1024 and the voice at 1037, so 1037 - 1024 = 13 frames
        // stay silent.
        const int16_t expected = (f < 13) ? 0 : 1000;
        ASSERT_EQ(out[2 * f], expected) << "frame " << f;
        ASSERT_EQ(out[2 * f + 1], expected) << "frame " << f;
    }
    // Only 512 - 13 = 499 of the 1000 frames have played.
    EXPECT_FALSE(v.finished);
}

TEST(Mixer, VoiceContinuesAcrossBuffersAndFinishesAtItsEnd)
{
    // Each frame holds its own index, so an output value tells which frame of the sound was
    // played: stream frame 511 gives 511 - 100 = 411.
    std::vector<int16_t> ramp(600 * 2);
    for (int i = 0; i < 600; i++)
        ramp[2 * i] = ramp[2 * i + 1] = static_cast<int16_t>(i);
    MixVoice v = voiceOf(ramp, 100);
    const auto first = mixOne(v, 1.0f, 10, 0, 512);
    EXPECT_EQ(first[2 * 511], 411);
    EXPECT_FALSE(v.finished);
    const auto second = mixOne(v, 1.0f, 10, 512, 512);
    EXPECT_EQ(second[0], 412);
    EXPECT_EQ(second[2 * 187], 599); // last frame of the sound at stream frame 699
    EXPECT_EQ(second[2 * 188], 0);
    EXPECT_TRUE(v.finished);
}

TEST(Mixer, StoppedVoiceFadesLinearlyToSilence)
{
    const auto sound = constantSound(10000, 10000);
    MixVoice v = voiceOf(sound, 0, 100);
    const auto out = mixOne(v, 1.0f, 200, 0, 512);
    EXPECT_EQ(out[2 * 99], 10000);
    EXPECT_EQ(out[2 * 100], 10000); // the fade's first frame is still whole
    // 100 frames into a 200-frame fade, half the level is left; at frame 299 one step of 200
    // remains, 10000 / 200 = 50.
    EXPECT_EQ(out[2 * 200], 5000);
    EXPECT_EQ(out[2 * 299], 50);
    EXPECT_EQ(out[2 * 300], 0);
    for (int f = 101; f < 300; f++)
        ASSERT_LT(out[2 * f], out[2 * (f - 1)]) << "frame " << f;
    // The end of the fade finishes the voice, though most of its 10000 frames are unplayed.
    EXPECT_TRUE(v.finished);
}

TEST(Mixer, MasterGainScalesAndClips)
{
    const auto sound = constantSound(100, 20000);
    struct Case {
        float gain;
        int16_t expected;
    } cases[] = {{1.0f, 20000}, {0.5f, 10000}, {0.0f, 0}, {2.0f, 32767}};
    for (const Case& c : cases) {
        MixVoice v = voiceOf(sound, 0);
        EXPECT_EQ(mixOne(v, c.gain, 10, 0, 64)[0], c.expected) << "gain " << c.gain;
    }
    const auto negative = constantSound(100, -20000);
    MixVoice v = voiceOf(negative, 0);
    EXPECT_EQ(mixOne(v, 2.0f, 10, 0, 64)[0], -32768);
}

TEST(Mixer, MasterGainOfAnyStoredVolume)
{
    EXPECT_EQ(masterGain(0.5f), 0.5f);
    EXPECT_EQ(masterGain(3.0f), 3.0f);
    EXPECT_EQ(masterGain(-1.0f), 0.0f);
    // NaN fails every ordered comparison, so a clamp written carelessly could let it through.
    EXPECT_EQ(masterGain(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(Mixer, VoicesAddUpAndUnplacedOrFinishedOnesAreSkipped)
{
    const auto a = constantSound(1000, 100);
    const auto b = constantSound(1000, 20);
    // Only the first two may sound, 100 + 20 = 120; mixing either of the others as well would give
    // 220.
    MixVoice voices[4] = {voiceOf(a, 0), voiceOf(b, 0), voiceOf(a, kNoFrame), voiceOf(a, 0)};
    voices[3].finished = true;
    std::vector<int16_t> out(64 * 2);
    mixVoices(voices, 4, 1.0f, 10, 0, out.data(), 64);
    EXPECT_EQ(out[0], 120);
    EXPECT_EQ(out[127], 120);
    // A voice without a start frame is passed over, not ended.
    EXPECT_FALSE(voices[2].finished);
}

TEST(Mixer, VoiceThatStartsAfterTheBufferLeavesItSilent)
{
    const auto sound = constantSound(100, 1000);
    MixVoice v = voiceOf(sound, 5000);
    const auto out = mixOne(v, 1.0f, 10, 0, 512);
    for (int16_t s : out)
        ASSERT_EQ(s, 0);
    EXPECT_FALSE(v.finished);
}
