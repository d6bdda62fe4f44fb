// Even voicing on plain buffers: the loudness of a note's attack, the gain toward the
// common level with its bounds, and the gain applied to a whole note.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Pcm.h"
#include "Voicing.h"

using namespace audio;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Stereo: `silence` seconds of nothing, then a 441 Hz sine of `seconds`, its amplitude
// (full-scale units) per channel, decaying by `decayDbPerSecond`.
Pcm tone(double seconds, double left, double right, double silence = 0, double decayDbPerSecond = 0)
{
    Pcm p;
    const int lead = static_cast<int>(silence * kDefaultSampleRate);
    const int frames = static_cast<int>(seconds * kDefaultSampleRate);
    p.samples.assign(static_cast<size_t>(lead) * kOutputChannels, 0);
    for (int i = 0; i < frames; i++) {
        const double t = static_cast<double>(i) / kDefaultSampleRate;
        const double v = std::sin(2 * kPi * 441 * t) * std::pow(10.0, -decayDbPerSecond * t / 20) * 32767;
        p.samples.push_back(static_cast<int16_t>(std::lrint(left * v)));
        p.samples.push_back(static_cast<int16_t>(std::lrint(right * v)));
    }
    return p;
}

double db(double amplitude)
{
    return 20 * std::log10(amplitude);
}

} // namespace

TEST(Voicing, LoudnessIsTheRmsOfBothChannelsOverTheFirst200MsAfterTheOnset)
{
    const double sine = db(0.5 / std::sqrt(2.0)); // RMS of a sine of amplitude 0.5
    Pcm quietAfterward = tone(0.2, 0.5, 0.5);
    const Pcm tail = tone(1.0, 0.05, 0.05);
    quietAfterward.samples.insert(quietAfterward.samples.end(), tail.samples.begin(), tail.samples.end());
    struct Case {
        const char* what;
        Pcm note;
        double expectedDb;
    } cases[] = {
        {"steady sine", tone(1.0, 0.5, 0.5), sine},
        {"after 300 ms of silence", tone(1.0, 0.5, 0.5, 0.3), sine},
        {"what follows the window plays no part", quietAfterward, sine},
        {"one channel silent", tone(1.0, 0.5, 0.0), sine - 10 * std::log10(2.0)},
        {"50 ms note: the rest of the window is silence", tone(0.05, 0.5, 0.5), sine - 10 * std::log10(4.0)},
        // Mean power of exp(-a t) over 200 ms, a = ln(10)/10 * 20 dB/s.
        {"decaying 20 dB per second", tone(1.0, 0.5, 0.5, 0, 20),
         sine + 10 * std::log10((1 - std::exp(-4 * std::log(10.0) / 10)) / (0.2 * 20 * std::log(10.0) / 10))},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(noteLoudnessDb(c.note, kDefaultSampleRate), c.expectedDb, 0.05) << c.what;
    EXPECT_EQ(noteLoudnessDb(Pcm{}, kDefaultSampleRate), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(noteLoudnessDb(tone(0.0, 0, 0, 0.5), kDefaultSampleRate), -std::numeric_limits<double>::infinity());
}

TEST(Voicing, OnsetIgnoresNoiseFarUnderThePeak)
{
    // A hiss at -60 dB under the note's peak, 300 ms before it, does not start the window.
    Pcm hissThenNote = tone(0.3, 0.0005, 0.0005);
    const Pcm note = tone(1.0, 0.5, 0.5);
    hissThenNote.samples.insert(hissThenNote.samples.end(), note.samples.begin(), note.samples.end());
    EXPECT_NEAR(noteLoudnessDb(hissThenNote, kDefaultSampleRate), noteLoudnessDb(note, kDefaultSampleRate), 0.05);
}

TEST(Voicing, GainReachesTheTargetWithinItsBounds)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double loudnessDb, peak, expectedGainDb;
    } cases[] = {
        {"raised to the target", -25, 0.2, 6},
        {"lowered to the target", -13, 0.9, -6},
        {"already there", -19, 0.3, 0},
        {"raised only until the peak reaches the bound", -25, 0.5, db(0.7 / 0.5)},
        {"a loud peak is brought down to the bound", -19, 0.9, db(0.7 / 0.9)},
        {"raised by 20 dB at most", -60, 0.001, 20},
        {"silence is left alone", -inf, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(db(voicingGain(c.loudnessDb, c.peak, -19, 0.7, 20)), c.expectedGainDb, 1e-9) << c.what;
}

TEST(Voicing, GainScalesTheWholeNoteAndSaturatesAtFullScale)
{
    Pcm p;
    p.samples = {1000, -1000, 3, -3, 20000, -20000, 32767, -32768};
    applyGain(p, 1.5);
    EXPECT_EQ(p.samples, (std::vector<int16_t>{1500, -1500, 5, -5, 30000, -30000, 32767, -32768}));
    applyGain(p, 0.5);
    EXPECT_EQ(p.samples, (std::vector<int16_t>{750, -750, 3, -3, 15000, -15000, 16384, -16384}));
}

TEST(Voicing, AVoicedNoteHasTheTargetLoudnessAndKeepsItsDecay)
{
    // Soft and loud notes, one with its sound on one side: each comes out at the target,
    // under the peak bound, with the same decay (level 0.5 s after the onset, relative to
    // the first 200 ms) as before.
    const Pcm notes[] = {tone(1.0, 0.05, 0.05, 0.01, 30), tone(1.0, 0.9, 0.9, 0.0, 30), tone(1.0, 0.3, 0.0, 0.0, 10)};
    for (const Pcm& original : notes) {
        Pcm voiced = original;
        applyGain(voiced, voicingGain(noteLoudnessDb(voiced, kDefaultSampleRate), peakLevel(voiced), -19, 0.7, 20));
        EXPECT_NEAR(noteLoudnessDb(voiced, kDefaultSampleRate), -19, 0.05);
        EXPECT_LE(peakLevel(voiced), 0.7);
        Pcm laterOriginal, laterVoiced;
        const size_t from = static_cast<size_t>(0.5 * kDefaultSampleRate) * kOutputChannels;
        laterOriginal.samples.assign(original.samples.begin() + static_cast<long>(from), original.samples.end());
        laterVoiced.samples.assign(voiced.samples.begin() + static_cast<long>(from), voiced.samples.end());
        EXPECT_NEAR(noteLoudnessDb(laterVoiced, kDefaultSampleRate) - noteLoudnessDb(voiced, kDefaultSampleRate),
                    noteLoudnessDb(laterOriginal, kDefaultSampleRate) - noteLoudnessDb(original, kDefaultSampleRate), 0.05);
    }
}
