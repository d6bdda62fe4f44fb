// The loaders' bounds on what a file can cost: every input kept from fuzzing (a WAV at 1 Hz,
// a WAV claiming a 4 GB data chunk, ...) loads, or fails, into at most the longest sound
// the engine makes, and a MIDI file asking for hours of music is cut at that length.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Loader.h"

namespace {

// 120 s rendered or converted, plus the ring-out of notes still held at the cut.
constexpr int64_t kLongestSound = 130LL * audio::kSampleRate;

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LoaderLimits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/loader-limits-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string& f : written_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    // Loads the bytes as a file; gives the result and the decoded frames.
    FMOD_RESULT load(const std::vector<uint8_t>& bytes, int64_t& frames)
    {
        const std::string path = dir_ + "/input" + std::to_string(written_.size());
        written_.push_back(path);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        audio::Pcm pcm;
        const FMOD_RESULT result = audio::loadSoundFile(path, midi_, pcm);
        frames = pcm.frames();
        return result;
    }

    audio::MidiRenderer midi_;
    std::string dir_;
    std::vector<std::string> written_;
};

TEST_F(LoaderLimits, KeptFuzzInputsStayWithinTheLongestSound)
{
    const std::string kept = "fuzz/regressions/audio_loader";
    DIR* d = opendir(kept.c_str());
    ASSERT_NE(d, nullptr) << "run from the source folder";
    int count = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::vector<uint8_t> input = readFile(kept + "/" + e->d_name);
        ASSERT_FALSE(input.empty()) << e->d_name;
        input.erase(input.begin()); // the fuzz target's selector byte
        int64_t frames = -1;
        load(input, frames);
        EXPECT_LE(frames, kLongestSound) << e->d_name;
        count++;
    }
    closedir(d);
    EXPECT_GE(count, 3);
}

// Minimal WAV: 16-bit mono PCM at `rate`, `dataBytes` of a ramp, with the data chunk's
// size field set to `declared`.
std::vector<uint8_t> wav(uint32_t rate, uint32_t dataBytes, uint32_t declared)
{
    std::vector<uint8_t> w;
    auto le = [&w](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            w.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto text = [&w](const char* s) { w.insert(w.end(), s, s + 4); };
    text("RIFF");
    le(36 + dataBytes, 4);
    text("WAVE");
    text("fmt ");
    le(16, 4);
    le(1, 2);        // PCM
    le(1, 2);        // mono
    le(rate, 4);
    le(rate * 2, 4); // bytes per second
    le(2, 2);        // block
    le(16, 2);       // bits
    text("data");
    le(declared, 4);
    for (uint32_t i = 0; i < dataBytes; i++)
        w.push_back(static_cast<uint8_t>(i * 37));
    return w;
}

TEST_F(LoaderLimits, WavSizesAndRatesThatWouldCostGigabytes)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        int64_t minFrames, maxFrames;
    };
    const Case cases[] = {
        // 8000 frames at 1 Hz would be 8000 s; cut at 120 s.
        {"1 Hz", wav(1, 16000, 16000), 119LL * audio::kSampleRate, 121LL * audio::kSampleRate},
        // The ordinary case keeps every frame.
        {"plain", wav(44100, 400, 400), 190, 200},
    };
    for (const Case& c : cases) {
        int64_t frames = -1;
        EXPECT_EQ(load(c.file, frames), FMOD_OK) << c.what;
        EXPECT_GE(frames, c.minFrames) << c.what;
        EXPECT_LE(frames, c.maxFrames) << c.what;
    }
}

TEST_F(LoaderLimits, WavClaimingMoreThanItHoldsIsRefusedWithoutAllocatingIt)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        // 200 frames present, 4 GB claimed.
        {"4 GB claimed", wav(44100, 400, 0xFFFFFF00u)},
        // A file cut short one byte before its end.
        {"cut short", wav(44100, 399, 400)},
    };
    for (const Case& c : cases) {
        int64_t frames = -1;
        EXPECT_EQ(load(c.file, frames), FMOD_ERR_FILE_BAD) << c.what;
    }
}

TEST_F(LoaderLimits, MidiAskingForHoursIsCut)
{
    // One note held for 2^28 - 1 ticks at 96 per quarter note: about 32 days at 120 bpm.
    const std::vector<uint8_t> midi = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
        'M', 'T', 'r', 'k', 0, 0, 0, 15,
        0x00, 0x90, 0x3C, 0x64, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    if (std::getenv(AUDIO_ENGINE_SOUNDFONT_ENV) == nullptr && access(audio::soundFontPath().c_str(), R_OK) != 0)
        GTEST_SKIP() << "no SoundFont";
    int64_t frames = -1;
    ASSERT_EQ(load(midi, frames), FMOD_OK);
    EXPECT_LE(frames, kLongestSound);
}

} // namespace
