// Rendering MIDI files through FluidSynth, as the loader asks for them: pitch, the choice
// of the SoundFont (named, missing, blocking, without the piano) and its failures, the
// voicing of rendered notes, and a fresh synthesizer for every file.

#include "MidiRenderer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "AudioEngine.h"
#include "Loader.h"
#include "Voicing.h"
#include "audio/AudioTestSupport.h"

using namespace audio;
using audiotest::Bytes;

namespace {

const Bytes kOneNote = audiotest::oneNoteMidi(69);

// One note of General MIDI program `program` on `channel` (0-based), held about half a
// second at `velocity`.
Bytes noteMidi(int channel, int program, int note, int velocity)
{
    const uint8_t c = static_cast<uint8_t>(channel), n = static_cast<uint8_t>(note);
    return audiotest::midiFile({0x00, static_cast<uint8_t>(0xC0 | c), static_cast<uint8_t>(program), 0x00,
                                static_cast<uint8_t>(0x90 | c), n, static_cast<uint8_t>(velocity), 0x83, 0x60,
                                static_cast<uint8_t>(0x80 | c), n, 64, 0x00, 0xFF, 0x2F, 0x00});
}

// Runs `body` with the engine's SoundFont variable set to `value`; gives what it wrote on
// stderr.
template <class F>
std::string withSoundFontNamed(const std::string& value, F body)
{
    setenv(AUDIO_ENGINE_SOUNDFONT_ENV, value.c_str(), 1);
    testing::internal::CaptureStderr();
    body();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv(AUDIO_ENGINE_SOUNDFONT_ENV);
    return err;
}

// What plays when the variable names nothing usable: the first of the default order.
std::string defaultSoundFont()
{
    unsetenv(AUDIO_ENGINE_SOUNDFONT_ENV);
    return soundFontPath();
}

} // namespace

TEST(MidiRenderer, MidiIsRenderedAtItsPitchAndTrimmed)
{
    audiotest::TempDir dir;
    for (const int output : {kDefaultSampleRate, 48000}) {
        MidiRenderer midi(output); // its synthesizer runs at the rate it is made for
        Pcm pcm;
        ASSERT_EQ(loadSoundFile(dir.write("a.mid", kOneNote), midi, pcm), Status::Ok);
        // Half a second held, then the release: well under the ten-second cap.
        EXPECT_GT(pcm.frames(), output / 2);
        EXPECT_LT(pcm.frames(), 3 * output);
        const int16_t* last = &pcm.samples[pcm.samples.size() - 2];
        EXPECT_TRUE(std::abs(last[0]) > 2 || std::abs(last[1]) > 2) << "ends on its last audible frame";
        // Measured once the attack is over: a piano's upper partials run sharp, and the more
        // so the louder they are, which pulls a period estimate up (by some 15 cents over the
        // first 100 ms of FluidR3_GM's La 4, whose fundamental is within a cent of 440 Hz).
        const auto left = audiotest::leftChannel(pcm.samples.data(), static_cast<size_t>(pcm.frames()));
        EXPECT_NEAR(audiotest::cents(audiotest::estimatePitch(left, 3 * output / 10, 8192, output), 440.0), 0.0, 15.0)
            << output << " Hz";
    }
}

// When no SoundFont of the order can be used, one line says so, naming each file tried and
// why; a file met twice under two names is named once. Every MIDI load then fails, and
// other files still load.
TEST(MidiRenderer, WithoutAUsableSoundFontOneLineNamesEachFileTriedAndEveryMidiLoadFails)
{
    audiotest::TempDir dir;
    const std::string midiPath = dir.write("a.mid", kOneNote);
    const std::string wavPath = dir.write("a.wav", audiotest::sineWav(440, 0.2, 44100, 2));
    const std::string missing = dir.file("none.sf2");
    const std::string notASoundFont = dir.write("text.sf2", Bytes(4096, 'x'));
    const std::string midiAsSoundFont = dir.write("piano.sf2", kOneNote);
    const std::string noPiano = dir.write("violin.sf2", audiotest::soundFontWithoutPiano());
    const std::string sameFile = dir.file("link.sf2");
    ASSERT_EQ(symlink(noPiano.c_str(), sameFile.c_str()), 0);
    const std::string fifo = dir.fifo("fifo.sf2");
    const std::string folder = dir.file("");
    setenv(AUDIO_ENGINE_SOUNDFONT_ENV, missing.c_str(), 1);
    testing::internal::CaptureStderr();
    {
        MidiRenderer midi(kDefaultSampleRate, {notASoundFont, midiAsSoundFont, noPiano, sameFile, fifo, folder});
        midi.preload();
        Pcm pcm;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(loadSoundFile(midiPath, midi, pcm), Status::NoSoundFont);
        EXPECT_EQ(loadSoundFile(wavPath, midi, pcm), Status::Ok);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv(AUDIO_ENGINE_SOUNDFONT_ENV);
    EXPECT_EQ(err, "AudioEngine: no usable SoundFont (" + missing + " named by " AUDIO_ENGINE_SOUNDFONT_ENV
                       ": no such file; " + notASoundFont + ": not a SoundFont; " + midiAsSoundFont +
                       ": not a SoundFont; " + noPiano + ": no acoustic grand piano: bank 0, program 0; " + fifo +
                       ": not a regular file; " + folder + ": not a regular file): MIDI files will not play; "
                       AUDIO_ENGINE_SOUNDFONT_ENV " can name one\n");
}

// A typo in the variable does not silence the program: the file is named once, with the
// SoundFont that plays instead, and the default order plays.
TEST(MidiRenderer, AnUnreadableNamedSoundFontIsReportedOnceAndTheDefaultOrderPlays)
{
    audiotest::TempDir dir;
    const std::string midiPath = dir.write("a.mid", kOneNote);
    const std::string typo = dir.file("FluidR3_GM.sf");
    const std::string err = withSoundFontNamed(typo, [&] {
        MidiRenderer midi;
        midi.preload();
        Pcm pcm;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(loadSoundFile(midiPath, midi, pcm), Status::Ok);
    });
    EXPECT_EQ(err, "AudioEngine: cannot use the SoundFont " + typo + " named by " AUDIO_ENGINE_SOUNDFONT_ENV
                       " (no such file): playing " + defaultSoundFont() + " instead\n");
}

// A SoundFont without the acoustic grand piano (bank 0, program 0) is named once with what
// it lacks, and the next SoundFont of the order plays, named or not.
TEST(MidiRenderer, ANamedSoundFontWithoutThePianoIsReportedOnceAndTheNextOnePlays)
{
    audiotest::TempDir dir;
    const std::string midiPath = dir.write("a.mid", kOneNote);
    const std::string noPiano = dir.write("violin.sf2", audiotest::soundFontWithoutPiano());
    const std::string err = withSoundFontNamed(noPiano, [&] {
        MidiRenderer midi;
        Pcm pcm;
        EXPECT_EQ(loadSoundFile(midiPath, midi, pcm), Status::Ok);
        EXPECT_GT(peakLevel(pcm), 0.1) << "the piano of the next SoundFont";
    });
    EXPECT_EQ(err, "AudioEngine: cannot use the SoundFont " + noPiano + " named by " AUDIO_ENGINE_SOUNDFONT_ENV
                       " (no acoustic grand piano: bank 0, program 0): playing " + defaultSoundFont() + " instead\n");
}

TEST(MidiRenderer, ACandidateWithoutThePianoIsReportedOnceAndTheNextOnePlays)
{
    audiotest::TempDir dir;
    const std::string midiPath = dir.write("a.mid", kOneNote);
    const std::string noPiano = dir.write("violin.sf2", audiotest::soundFontWithoutPiano());
    const std::string next = defaultSoundFont();
    testing::internal::CaptureStderr();
    {
        MidiRenderer midi(kDefaultSampleRate, {noPiano, next});
        Pcm pcm;
        EXPECT_EQ(loadSoundFile(midiPath, midi, pcm), Status::Ok);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "AudioEngine: cannot use the SoundFont " + noPiano +
                  " (no acoustic grand piano: bank 0, program 0): playing " + next + " instead\n");
}

// A SoundFont path that names a FIFO is refused at once (only a regular file can be a
// SoundFont), where opening it would wait for a writer that never comes.
TEST(MidiRenderer, ASoundFontThatIsAFifoIsRefusedAtOnce)
{
    audiotest::TempDir dir;
    const std::string midiPath = dir.write("a.mid", kOneNote);
    const std::string fifo = dir.fifo("piano.sf2");
    // A renderer that opened the FIFO would wait until then, and read this.
    audiotest::FifoUnblocker unblocker(fifo, 3.0, Bytes(64, 'x'));
    const auto start = std::chrono::steady_clock::now();
    Status status = Status::FileBad;
    const std::string err = withSoundFontNamed(fifo, [&] {
        MidiRenderer midi;
        midi.preload();
        Pcm pcm;
        status = loadSoundFile(midiPath, midi, pcm);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, Status::Ok);
    EXPECT_LT(seconds, 1.5) << "waited for the FIFO";
    EXPECT_EQ(err, "AudioEngine: cannot use the SoundFont " + fifo + " named by " AUDIO_ENGINE_SOUNDFONT_ENV
                       " (not a regular file): playing " + defaultSoundFont() + " instead\n");
}

TEST(MidiRenderer, RenderedNotesAreVoicedToOneLoudnessAndWavFilesAreNot)
{
    audiotest::TempDir dir;
    MidiRenderer midi;
    // Low, middle and high piano notes, soft and loud, and another instrument.
    struct Case {
        int program, note, velocity;
    } cases[] = {{0, 48, 100}, {0, 67, 100}, {0, 83, 100}, {0, 60, 30}, {0, 84, 127}, {40, 69, 90}};
    for (const Case& c : cases) {
        Pcm pcm;
        ASSERT_EQ(loadSoundFile(dir.write("n.mid", noteMidi(0, c.program, c.note, c.velocity)), midi, pcm), Status::Ok);
        EXPECT_NEAR(noteLoudnessDb(pcm, kDefaultSampleRate), kVoicingTargetDb, 0.1) << c.program << "/" << c.note << "/" << c.velocity;
        EXPECT_LE(peakLevel(pcm), kVoicingPeakBound);
    }
    Pcm wav;
    ASSERT_EQ(loadSoundFile(dir.write("a.wav", audiotest::sineWav(441, 0.5, 44100, 2, 0.1)), midi, wav), Status::Ok);
    EXPECT_NEAR(peakLevel(wav), 0.1, 0.001) << "a WAV file keeps its level";
}

TEST(MidiRenderer, EachRenderStartsFromAFreshSynthesizer)
{
    // A file that leaves a channel changed in every way a file can (another instrument,
    // volume, pan, expression, modulation, pitch bend and its range, the sustain pedal
    // down, a drum kit) does not change how the next file sounds: a note that chooses no
    // instrument, released 400 ms before the end. (Renders differ a little, under -80 dB,
    // by where the note falls in FluidSynth's blocks.)
    const Bytes meddler = audiotest::midiFile({
        0x00, 0xC0, 40,                               // violin
        0x00, 0xB0, 7, 20, 0x00, 0xB0, 10, 0,          // volume, pan hard left
        0x00, 0xB0, 11, 60, 0x00, 0xB0, 1, 127,        // expression, modulation
        0x00, 0xB0, 101, 0, 0x00, 0xB0, 100, 0,        // RPN 0: pitch bend range
        0x00, 0xB0, 6, 12, 0x00, 0xE0, 0x00, 0x60,     // 12 semitones, bent up
        0x00, 0xB0, 64, 127,                          // sustain pedal down, never released
        0x00, 0xC9, 0, 0x00, 0x99, 38, 100,            // a drum kit, a snare
        0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 64, 0x00, 0xFF, 0x2F, 0x00});
    const Bytes note = audiotest::midiFile({0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 64, 0x83, 0x10, 0xFF, 0x2F, 0x00});
    audiotest::TempDir dir;
    const std::string notePath = dir.write("a.mid", note);
    Pcm fresh, afterMeddler, meddled;
    {
        MidiRenderer midi;
        ASSERT_EQ(loadSoundFile(notePath, midi, fresh), Status::Ok);
    }
    MidiRenderer midi;
    ASSERT_EQ(loadSoundFile(dir.write("meddler.mid", meddler), midi, meddled), Status::Ok);
    ASSERT_EQ(loadSoundFile(notePath, midi, afterMeddler), Status::Ok);
    ASSERT_EQ(afterMeddler.frames(), fresh.frames());
    double energy = 0, difference = 0;
    for (size_t i = 0; i < fresh.samples.size(); i++) {
        energy += static_cast<double>(fresh.samples[i]) * fresh.samples[i];
        const double d = fresh.samples[i] - afterMeddler.samples[i];
        difference += d * d;
    }
    EXPECT_LT(10 * std::log10(difference / energy), -60.0) << "difference to the fresh render, in dB";
}

TEST(MidiRenderer, TheDrumChannelPlaysAKitOnlyOnceAFileChoosesOne)
{
    // Channel 10 starts with no instrument (its kit's samples are not read for nothing);
    // a program change gives it the kit. Other channels start on the piano.
    audiotest::TempDir dir;
    MidiRenderer midi;
    Pcm pcm;
    const Bytes snareWithoutProgram = audiotest::midiFile(
        {0x00, 0x99, 38, 100, 0x83, 0x60, 0x89, 38, 64, 0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(loadSoundFile(dir.write("a.mid", snareWithoutProgram), midi, pcm), Status::FileBad)
        << "silent: no kit";
    EXPECT_EQ(loadSoundFile(dir.write("b.mid", noteMidi(9, 0, 38, 100)), midi, pcm), Status::Ok);
    const Bytes pianoWithoutProgram = audiotest::midiFile(
        {0x00, 0x93, 69, 100, 0x83, 0x60, 0x83, 69, 64, 0x00, 0xFF, 0x2F, 0x00});
    Pcm piano, chosen;
    ASSERT_EQ(loadSoundFile(dir.write("c.mid", pianoWithoutProgram), midi, piano), Status::Ok);
    ASSERT_EQ(loadSoundFile(dir.write("d.mid", noteMidi(3, 0, 69, 100)), midi, chosen), Status::Ok);
    EXPECT_TRUE(piano.samples == chosen.samples) << "channel 4 starts on the piano";
}
