/*
 * Checks MelodicRender4 from its single draws up to a whole run. The draws are repeatable from a
 * seed, so the phrase tests sweep many seeds, and the run test composes the phrase once itself,
 * then seeds again to predict what the generator prints and plays. Sound and time come from the
 * recording instrument and the test clock, which let it compare each note with the expected
 * phrase.
 */
#include "render/melodicRender4.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "RenderTestSupport.h"

namespace {

std::string printedPhrase(const std::vector<Note>& notes)
{
    StdoutToFile capture;
    MelodicRender4::printPhrase(notes);
    return capture.text();
}

// ---------------------------------------------------------------- draws

struct ChordCase
{
    // Degrees stay within 1 to 7: the chord on 5 is 5, 7 and 9, and 9 wraps to 2.
    int root;
    std::set<int> tones;
};

void PrintTo(const ChordCase& c, std::ostream* os) { *os << "root " << c.root; }

class MelodicRender4Chord : public ::testing::TestWithParam<ChordCase> {};

TEST_P(MelodicRender4Chord, AreRootThirdAndFifthWrappedIntoTheOctave)
{
    const ChordCase& c = GetParam();
    std::set<int> seen;
    SeedFor<MelodicRender4>(5);
    for (int k = 0; k < 300; k++) {
        const int tone = MelodicRender4::RendNoteAccord(c.root);
        ASSERT_EQ(c.tones.count(tone), 1u) << tone;
        seen.insert(tone);
    }
    // The loop rejects a tone outside the chord; this equality also fails if one of the three was
    // never drawn in the 300 tries.
    EXPECT_EQ(seen, c.tones);
}

INSTANTIATE_TEST_SUITE_P(Table, MelodicRender4Chord,
                         ::testing::Values(ChordCase{1, {1, 3, 5}}, ChordCase{5, {5, 7, 2}}, ChordCase{4, {4, 6, 1}},
                                           ChordCase{6, {6, 1, 3}}, ChordCase{7, {7, 2, 4}}, ChordCase{3, {3, 5, 7}}));

TEST(MelodicRender4Durations, AreCrocheNoireOrBlanche)
{
    std::set<int> seen;
    SeedFor<MelodicRender4>(6);
    for (int k = 0; k < 300; k++)
        seen.insert(MelodicRender4::RendNoteTemp());
    EXPECT_EQ(seen, (std::set<int>{125, 250, 500}));
}

// ---------------------------------------------------------------- phrases, many seeds

TEST(MelodicRender4Phrase, HasFifteenNotesOverDoSolFaOnManySeeds)
{
    const std::set<int> chordOf[3] = {{1, 3, 5}, {5, 7, 2}, {4, 6, 1}};
    for (unsigned seed = 1; seed <= 2000; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SeedFor<MelodicRender4>(seed);
        const std::vector<Note> phrase = MelodicRender4::compose();
        ASSERT_EQ(phrase.size(), 15u);
        // The size check above keeps k / 5 within chordOf: notes 0 to 4 use the chord on 1, 5 to 9
        // the one on 5, 10 to 14 the one on 4.
        for (size_t k = 0; k < phrase.size(); k++) {
            const Note& n = phrase[k];
            ASSERT_EQ(chordOf[k / 5].count(n.getNoteValue()), 1u) << "note " << k + 1 << ": " << n.getNoteValue();
            const double t = n.getTemp();
            ASSERT_TRUE(t == 125.0 || t == 250.0 || t == 500.0) << t;
            ASSERT_EQ(n.getOctav(), 4);
            ASSERT_EQ(n.getAlteration(), 0.0);
        }
    }
}

TEST(MelodicRender4Phrase, PrintsOneLinePerNoteWithTheLineEndFirst)
{
    const std::vector<Note> notes = {Note(5, 4, 0.0, 250.0), Note(1, 4, 0.0, 125.0), Note(2, 4, 0.0, 500.0)};
    // The line end precedes each note, so the last line stays open and an empty phrase prints
    // nothing at all.
    EXPECT_EQ(printedPhrase(notes), "\n5 250\n1 125\n2 500");
    EXPECT_EQ(printedPhrase({}), "");
}

// ---------------------------------------------------------------- one run, on the test clock

class MelodicRender4Run : public ::testing::TestWithParam<TestClock::Sleep> {};

TEST_P(MelodicRender4Run, PrintsAllFifteenLinesFirstThenHoldsEveryNoteForItsDuration)
{
    SeedFor<MelodicRender4>(321);
    const std::vector<Note> expected = MelodicRender4::compose();
    const std::string lines = printedPhrase(expected);

    const GeneratorRun run = RunOnTestClock(
        GetParam(),
        [] {
            // Composing the expected phrase has used up draws, so the same seed is set again for
            // the generator to start from the same state.
            SeedFor<MelodicRender4>(321);
            delete new MelodicRender4(RecordingInstrument::Make);
        },
        ConsoleSoFar);
    const std::string& out = run.out;
    EXPECT_EQ(out, lines);
    EXPECT_EQ(RecordingInstrument::created(), 1);
    EXPECT_EQ(RecordingInstrument::live(), 0);

    ASSERT_EQ(expected.size(), 15u);
    // A fatal failure inside the helper ends the test here, before the first log entry is read.
    ASSERT_NO_FATAL_FAILURE(ExpectEachNoteHeldForItsDuration(expected, run.returned));
    EXPECT_EQ(RecordingInstrument::log()[0].seen, lines) << "every line is out before the first note sounds";
}

INSTANTIATE_TEST_SUITE_P(Sleeps, MelodicRender4Run, ::testing::Values(TestClock::Exact, TestClock::WakesEarly),
                         SleepTestName);

} // namespace
