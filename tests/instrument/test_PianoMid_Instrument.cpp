// The sampled piano: its samples and their pitch, its channel numbering, the notes it
// plays and the scale of test(), heard through SDL's disk audio driver.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AudioEngineHandles.h"
#include "Loader.h"
#include "audio/AudioTestSupport.h"
#include "instrument/Fmod.h"
#include "instrument/PianoMid_Instrument.h"

namespace {

const char* const kDegreeFiles[7] = {"do", "re", "mi", "fa", "sol", "la", "si"};
const int kSemitones[7] = {0, 2, 4, 5, 7, 9, 11};

std::string samplePath(int octave, int degree)
{
    return "rsrc/sound/pianoMid/octave" + std::to_string(octave) + "/" + kDegreeFiles[degree - 1] + ".mid";
}

int midiNote(int octave, int degree)
{
    return 12 * (octave + 1) + kSemitones[degree - 1];
}

// One audio system for the suite: making one renders the piano's 21 samples again, seconds
// under the sanitizers. A test that needs a fresh one (nothing cached) makes it itself.
class PianoTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { g_fmod = new FMOD(8); }
    static void TearDownTestSuite()
    {
        delete g_fmod;
        g_fmod = nullptr;
    }

    static void freshSystem()
    {
        delete g_fmod;
        g_fmod = new FMOD(8);
    }

    static std::string pathOn(int channel)
    {
        const audio::Sound* s = g_fmod->GetSystem()->engine.soundOnChannel(channel);
        return s ? s->path : "";
    }
};

} // namespace

TEST_F(PianoTest, AllSamplesLoadWithoutAMessage)
{
    freshSystem();
    testing::internal::CaptureStderr();
    auto piano = std::make_unique<PianoMid_Instrument>();
    piano.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PianoTest, EverySampleSoundsTheNoteOfTheFrequencyTable)
{
    // Each sample's fundamental is within 5 cents of its note in equal temperament, and that
    // is the note whose frequency the piano's table gives (truncated to whole hertz, the
    // table itself lies up to 9 cents below the tempered note).
    audio::MidiRenderer renderer;
    PianoMid_Instrument piano;
    for (int octave = 3; octave <= 5; octave++)
        for (int degree = 1; degree <= 7; degree++) {
            audio::Pcm pcm;
            ASSERT_EQ(audio::loadSoundFile(samplePath(octave, degree), renderer, pcm), audio::Status::Ok);
            const auto left = audiotest::leftChannel(pcm.samples.data(), static_cast<size_t>(pcm.frames()));
            const double equalTempered = 440.0 * std::pow(2.0, (midiNote(octave, degree) - 69) / 12.0);
            const double hz = audiotest::fundamentalNear(left, audio::kDefaultSampleRate / 20, audio::kDefaultSampleRate / 2,
                                                         audio::kDefaultSampleRate, equalTempered);
            EXPECT_NEAR(audiotest::cents(hz, equalTempered), 0.0, 5.0) << samplePath(octave, degree);
            EXPECT_EQ(audiotest::midiNoteOf(piano.getFrequ(degree, octave)), midiNote(octave, degree));
            std::printf("%s: %.2f Hz, %+.1f cents\n", samplePath(octave, degree).c_str(), hz, audiotest::cents(hz, equalTempered));
        }
}

TEST_F(PianoTest, PlayStartsTheNotesSampleOnThePianosChannel)
{
    struct Case {
        int degree, octave;
        int hz;
        std::string sample;
    } cases[] = {
        {6, 4, 440, samplePath(4, 6)}, {1, 4, 261, samplePath(4, 1)}, {5, 3, 195, samplePath(3, 5)},
        {7, 5, 987, samplePath(5, 7)}, {1, 2, 65, samplePath(4, 1)},  {1, 1, 523, samplePath(4, 1)},
        {3, 6, 1318, samplePath(4, 3)}, {2, 7, 1174, samplePath(4, 2)},
    };
    PianoMid_Instrument piano;
    ASSERT_EQ(piano.getChannel(), 1);
    for (const Case& c : cases) {
        EXPECT_EQ(piano.play(Note(c.degree, c.octave, 0.5, 250)), c.hz) << c.degree << "/" << c.octave;
        EXPECT_EQ(pathOn(1), c.sample) << c.degree << "/" << c.octave;
    }
}

TEST_F(PianoTest, RestIsSilent)
{
    PianoMid_Instrument piano;
    piano.play(Note(6, 4, 0, 250));
    EXPECT_EQ(piano.play(Note(0, 4, 0, 250)), 0);
    EXPECT_EQ(pathOn(1), samplePath(4, 6)) << "the rest started nothing";
    EXPECT_EQ(pathOn(0), "");
}

TEST_F(PianoTest, GetFrequReadsTheTableWithItsClamping)
{
    PianoMid_Instrument piano;
    struct Case {
        int note, octav, hz;
    } cases[] = {{3, 1, 659}, {9, 4, 261}, {0, 4, 493}, {-3, 2, 123}, {6, 4, 440},
                 {1, 2, 65},  {7, 5, 987}, {4, 3, 174}, {1, 0, 523}};
    for (const Case& c : cases)
        EXPECT_EQ(piano.getFrequ(c.note, c.octav), c.hz) << c.note << "/" << c.octav;
}

TEST_F(PianoTest, ChannelsComeFromTheCountOfLivePianos)
{
    auto first = std::make_unique<PianoMid_Instrument>();
    auto second = std::make_unique<PianoMid_Instrument>();
    EXPECT_EQ(first->getChannel(), 1);
    EXPECT_EQ(second->getChannel(), 2);
    first->play(Note(1, 4, 0, 250));
    second->play(Note(5, 4, 0, 250));
    EXPECT_EQ(pathOn(1), samplePath(4, 1));
    EXPECT_EQ(pathOn(2), samplePath(4, 5));
    Instrument* asInstrument = second.release();
    delete asInstrument; // through the interface: the piano's destructor runs
    first.reset();
    EXPECT_EQ(pathOn(1), "") << "deleting a piano silences its samples";
    PianoMid_Instrument next;
    EXPECT_EQ(next.getChannel(), 1);
}

TEST_F(PianoTest, SecondPianoReusesTheRenderedSamples)
{
    freshSystem();
    auto first = std::make_unique<PianoMid_Instrument>();
    const size_t cached = g_fmod->GetSystem()->engine.cachedFileCount();
    EXPECT_EQ(cached, 21u);
    first.reset();
    PianoMid_Instrument second;
    EXPECT_EQ(g_fmod->GetSystem()->engine.cachedFileCount(), cached);
}

// test() heard through SDL's disk driver: the pitches of the recording, in order.
TEST(PianoScale, TestPlaysTheTwentyOneNotesInOrder)
{
    audiotest::TempDir dir;
    const std::string recording = dir.file("scale.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
    g_fmod = new FMOD(8);
    ASSERT_EQ(g_fmod->GetSystem()->engine.output(), audio::Engine::Output::Device);
    {
        PianoMid_Instrument piano;
        piano.test();
    }
    delete g_fmod; // closes the recording
    g_fmod = nullptr;
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    const std::vector<float> left = audiotest::recordingLeft(recording);
    ASSERT_GT(left.size(), static_cast<size_t>(6 * audio::kDefaultSampleRate));
    // One pitch every 25 ms; a note counts once it holds for 100 ms.
    std::vector<int> heard;
    int current = -1, run = 0;
    for (size_t at = 0; at + 2048 < left.size(); at += 1102) {
        const double hz = audiotest::estimatePitch(left, at, 1024, audio::kDefaultSampleRate);
        const int note = hz > 0 ? audiotest::midiNoteOf(hz) : -1;
        run = (note == current) ? run + 1 : 1;
        current = note;
        if (run == 4 && note >= 0 && (heard.empty() || heard.back() != note))
            heard.push_back(note);
    }
    std::vector<int> expected;
    for (int octave = 3; octave <= 5; octave++)
        for (int degree = 1; degree <= 7; degree++)
            expected.push_back(midiNote(octave, degree));
    EXPECT_EQ(heard, expected);
}
