#include <gtest/gtest.h>

#include "Pcm.h"

using namespace audio;

TEST(Pcm, TheOutputRunsAtItsOwnRateOnlyWhenItIs48kHz)
{
    const struct {
        int device, expected;
    } cases[] = {
        {48000, 48000},                           // PipeWire's graph, most sound cards
        {44100, kDefaultSampleRate},              // PulseAudio's default
        {96000, kDefaultSampleRate},              // samples twice as large: the server converts
        {22050, kDefaultSampleRate},
        {0, kDefaultSampleRate},                  // the driver does not say (disk, dummy)
    };
    for (const auto& c : cases)
        EXPECT_EQ(outputSampleRate(c.device), c.expected) << c.device;
}
