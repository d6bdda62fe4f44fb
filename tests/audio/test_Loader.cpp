// Decoding files into PCM: MIDI checking and rendering, WAV conversion, failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

FMOD_RESULT check(const Bytes& b)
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
        EXPECT_EQ(check(b), FMOD_OK);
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
        EXPECT_EQ(check(c.bytes), FMOD_ERR_FILE_BAD) << c.what;
}

TEST(Loader, EveryTruncationOfAMidiFileFails)
{
    // The last three bytes are the End of Track event, which may be missing.
    for (size_t keep = 0; keep + 3 < kOneNote.size(); keep++) {
        Bytes cut = truncated(kOneNote, keep);
        if (detectKind(cut.data(), cut.size()) == FileKind::Midi) {
            EXPECT_EQ(check(cut), FMOD_ERR_FILE_BAD) << "kept " << keep << " bytes";
        }
    }
}

TEST(Loader, WavIsConvertedToStereoAtTheOutputRate)
{
    audiotest::TempDir dir;
    MidiRenderer midi;
    struct Case {
        int rate, channels;
    } cases[] = {{44100, 2}, {22050, 1}, {48000, 2}};
    for (const Case& c : cases) {
        const std::string path = dir.write("tone.wav", audiotest::sineWav(441, 0.5, c.rate, c.channels));
        Pcm pcm;
        ASSERT_EQ(loadSoundFile(path, midi, pcm), FMOD_OK) << c.rate << " Hz, " << c.channels << " channels";
        EXPECT_NEAR(static_cast<double>(pcm.frames()), 0.5 * kSampleRate, 0.01 * kSampleRate);
        const auto left = audiotest::leftChannel(pcm.samples.data(), static_cast<size_t>(pcm.frames()));
        EXPECT_NEAR(audiotest::estimatePitch(left, 1000, 2048, kSampleRate), 441, 2);
        EXPECT_EQ(pcm.samples[1000], pcm.samples[1001]) << "both sides alike";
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
        FMOD_RESULT expected;
    } cases[] = {
        {"missing", dir.file("missing.mid"), FMOD_ERR_FILE_NOTFOUND},
        {"a folder", dir.file(""), FMOD_ERR_FILE_NOTFOUND},
        {"empty", dir.write("empty.mid", {}), FMOD_ERR_FORMAT},
        {"garbage", dir.write("garbage.mid", Bytes(300, 0xA5)), FMOD_ERR_FORMAT},
        {"truncated MIDI", dir.write("cut.mid", truncated(kOneNote, kOneNote.size() - 6)), FMOD_ERR_FILE_BAD},
        {"MIDI without notes", dir.write("silent.mid", audiotest::midiFile({0x00, 0xFF, 0x2F, 0x00})),
         FMOD_ERR_FILE_BAD},
        {"WAV header alone", dir.write("cut.wav", truncated(wav, 30)), FMOD_ERR_FILE_BAD},
        {"silent WAV", dir.write("silent.wav", audiotest::sineWav(440, 0.2, 44100, 2, 0.0)), FMOD_ERR_FILE_BAD},
    };
    for (const Case& c : cases) {
        Pcm pcm;
        pcm.samples = {1, 2};
        EXPECT_EQ(loadSoundFile(c.path, midi, pcm), c.expected) << c.what;
        EXPECT_EQ(pcm.frames(), 0) << c.what;
    }
}

TEST(Loader, MidiIsRenderedAtItsPitchAndTrimmed)
{
    audiotest::TempDir dir;
    MidiRenderer midi;
    Pcm pcm;
    ASSERT_EQ(loadSoundFile(dir.write("a.mid", kOneNote), midi, pcm), FMOD_OK);
    // Half a second held, then the release: well under the ten-second cap.
    EXPECT_GT(pcm.frames(), kSampleRate / 2);
    EXPECT_LT(pcm.frames(), 3 * kSampleRate);
    const int16_t* last = &pcm.samples[pcm.samples.size() - 2];
    EXPECT_TRUE(std::abs(last[0]) > 2 || std::abs(last[1]) > 2) << "ends on its last audible frame";
    const auto left = audiotest::leftChannel(pcm.samples.data(), static_cast<size_t>(pcm.frames()));
    EXPECT_NEAR(audiotest::cents(audiotest::estimatePitch(left, 4410, 4096, kSampleRate), 440.0), 0.0, 15.0);
}

TEST(Loader, MissingSoundFontIsReportedOnceAndEveryMidiLoadFails)
{
    audiotest::TempDir dir;
    const std::string midiPath = dir.write("a.mid", kOneNote);
    const std::string wavPath = dir.write("a.wav", audiotest::sineWav(440, 0.2, 44100, 2));
    setenv(AUDIO_ENGINE_SOUNDFONT_ENV, dir.file("none.sf2").c_str(), 1);
    testing::internal::CaptureStderr();
    {
        MidiRenderer midi;
        midi.preload();
        Pcm pcm;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(loadSoundFile(midiPath, midi, pcm), FMOD_ERR_PLUGIN_MISSING);
        EXPECT_EQ(loadSoundFile(wavPath, midi, pcm), FMOD_OK);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv(AUDIO_ENGINE_SOUNDFONT_ENV);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("AudioEngine: cannot load the SoundFont " + dir.file("none.sf2")), std::string::npos) << err;
}
