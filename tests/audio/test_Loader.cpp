// Decoding files into PCM: what kind a file is, MIDI checking, WAV conversion, failures,
// trimming, and the bounds on what a file can cost. MIDI rendering has its own tests
// (test_MidiRenderer.cpp).

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "AudioEngine.h"
#include "Loader.h"
#include "audio/AudioTestSupport.h"

using namespace audio;
using audiotest::Bytes;

namespace {

const Bytes kOneNote = audiotest::oneNoteMidi(69);

Bytes truncated(const Bytes& b, size_t keep)
{
    return Bytes(b.begin(), b.begin() + static_cast<long>(keep));
}

Status check(const Bytes& b)
{
    return checkMidiFile(b.data(), b.size());
}

} // namespace

TEST(Loader, KindComesFromTheFirstBytes)
{
    const Bytes wav = audiotest::sineWav(440, 0.01, 44100, 1);
    const Bytes text = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(detectKind(kOneNote.data(), kOneNote.size()), FileKind::Midi);
    EXPECT_EQ(detectKind(wav.data(), wav.size()), FileKind::Wav);
    EXPECT_EQ(detectKind(text.data(), text.size()), FileKind::Unknown);
    EXPECT_EQ(detectKind(nullptr, 0), FileKind::Unknown);
}

TEST(Loader, WellFormedMidiFilesPass)
{
    // Running status, a SysEx event, an unknown chunk before the track, no End of Track.
    const Bytes runningStatus = audiotest::midiFile({0x00, 0x90, 60, 100, 0x10, 64, 100, 0x60, 60, 0, 0x00, 64, 0});
    const Bytes sysex = audiotest::midiFile({0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x00, 0x90, 60, 100});
    Bytes alienChunk = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 1, 2};
    const Bytes track = audiotest::midiFile({0x00, 0x90, 60, 100});
    alienChunk.insert(alienChunk.end(), track.begin() + 14, track.end());
    for (const Bytes& b : {kOneNote, runningStatus, sysex, alienChunk})
        EXPECT_EQ(check(b), Status::Ok);
}

TEST(Loader, MalformedMidiFilesFail)
{
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"no note at all", audiotest::midiFile({0x00, 0xC0, 0x00, 0x00, 0xFF, 0x2F, 0x00})},
        {"a note-on of velocity 0 only", audiotest::midiFile({0x00, 0x90, 60, 0})},
        {"data byte without status", audiotest::midiFile({0x00, 60, 100})},
        {"data byte with its high bit set", audiotest::midiFile({0x00, 0x90, 0x80, 100})},
        {"system message in a track", audiotest::midiFile({0x00, 0xF2, 0x00, 0x00})},
        {"delta time longer than four bytes", audiotest::midiFile({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100})},
        {"meta event longer than its track", audiotest::midiFile({0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x20, 'a'})},
        {"header shorter than six bytes", {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1}},
        {"unknown format", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 3, 0, 1, 0x01, 0xE0}},
        {"no track announced", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 0, 0x01, 0xE0}},
        {"header alone", truncated(kOneNote, 14)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.bytes), Status::FileBad) << c.what;
}

TEST(Loader, EveryTruncationOfAMidiFileFails)
{
    // The last three bytes are the End of Track event, which may be missing.
    for (size_t keep = 0; keep + 3 < kOneNote.size(); keep++) {
        Bytes cut = truncated(kOneNote, keep);
        if (detectKind(cut.data(), cut.size()) == FileKind::Midi) {
            EXPECT_EQ(check(cut), Status::FileBad) << "kept " << keep << " bytes";
        }
    }
}

TEST(Loader, WavIsConvertedToStereoAtTheOutputRate)
{
    audiotest::TempDir dir;
    struct Case {
        int rate, channels;
    } cases[] = {{44100, 2}, {22050, 1}, {48000, 2}};
    for (const int output : {kDefaultSampleRate, 48000}) {
        MidiRenderer midi(output); // every sound decoded with it is at its rate
        for (const Case& c : cases) {
            const std::string path = dir.write("tone.wav", audiotest::sineWav(441, 0.5, c.rate, c.channels));
            Pcm pcm;
            ASSERT_EQ(loadSoundFile(path, midi, pcm), Status::Ok)
                << c.rate << " Hz, " << c.channels << " channels, to " << output << " Hz";
            EXPECT_NEAR(static_cast<double>(pcm.frames()), 0.5 * output, 0.01 * output) << c.rate << " to " << output;
            const auto left = audiotest::leftChannel(pcm.samples.data(), static_cast<size_t>(pcm.frames()));
            EXPECT_NEAR(audiotest::estimatePitch(left, 1000, 2048, output), 441, 2) << c.rate << " to " << output;
            EXPECT_EQ(pcm.samples[1000], pcm.samples[1001]) << "both sides alike";
        }
    }
}

TEST(Loader, FailuresLeaveNoSamples)
{
    audiotest::TempDir dir;
    MidiRenderer midi;
    Bytes wav = audiotest::sineWav(440, 0.2, 44100, 2);
    struct Case {
        const char* what;
        std::string path;
        Status expected;
    } cases[] = {
        {"missing", dir.file("missing.mid"), Status::FileNotFound},
        {"a folder", dir.file(""), Status::FileNotFound},
        {"empty", dir.write("empty.mid", {}), Status::UnknownFormat},
        {"garbage", dir.write("garbage.mid", Bytes(300, 0xA5)), Status::UnknownFormat},
        {"truncated MIDI", dir.write("cut.mid", truncated(kOneNote, kOneNote.size() - 6)), Status::FileBad},
        {"MIDI without notes", dir.write("silent.mid", audiotest::midiFile({0x00, 0xFF, 0x2F, 0x00})),
         Status::FileBad},
        {"WAV header alone", dir.write("cut.wav", truncated(wav, 30)), Status::FileBad},
        {"silent WAV", dir.write("silent.wav", audiotest::sineWav(440, 0.2, 44100, 2, 0.0)), Status::FileBad},
    };
    for (const Case& c : cases) {
        Pcm pcm;
        pcm.samples = {1, 2};
        EXPECT_EQ(loadSoundFile(c.path, midi, pcm), c.expected) << c.what;
        EXPECT_EQ(pcm.frames(), 0) << c.what;
    }
}

TEST(Loader, TrailingSilenceIsTrimmed)
{
    Pcm pcm;
    pcm.samples = {500, 500, -3, 0, 1, 2, 0, 0, -2, 1};
    trimTrailingSilence(pcm, 2);
    EXPECT_EQ(pcm.frames(), 2); // (-3, 0) is above the threshold on the left
    Pcm silent;
    silent.samples = {0, 0, 1, -1};
    trimTrailingSilence(silent, 2);
    EXPECT_EQ(silent.frames(), 0);
}

// ---------------------------------------------------------------------------------------
// Bounds on what a file can cost: every input kept from fuzzing (a WAV at 1 Hz, a WAV
// claiming a 4 GB data chunk, ...) loads, or fails, into at most the longest sound the
// engine makes, and a MIDI file asking for hours of music is cut at that length.

namespace {

// 120 s rendered or converted, plus the ring-out of notes still held at the cut.
constexpr int64_t kLongestSound = 130LL * audio::kDefaultSampleRate;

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
    Status load(const std::vector<uint8_t>& bytes, int64_t& frames)
    {
        const std::string path = dir_ + "/input" + std::to_string(written_.size());
        written_.push_back(path);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        audio::Pcm pcm;
        const Status result = audio::loadSoundFile(path, midi_, pcm);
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
        {"1 Hz", wav(1, 16000, 16000), 119LL * audio::kDefaultSampleRate, 121LL * audio::kDefaultSampleRate},
        // The ordinary case keeps every frame.
        {"plain", wav(44100, 400, 400), 190, 200},
    };
    for (const Case& c : cases) {
        int64_t frames = -1;
        EXPECT_EQ(load(c.file, frames), Status::Ok) << c.what;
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
        EXPECT_EQ(load(c.file, frames), Status::FileBad) << c.what;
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
    ASSERT_EQ(load(midi, frames), Status::Ok);
    EXPECT_LE(frames, kLongestSound);
}

} // namespace
