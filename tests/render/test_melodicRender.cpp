/*
 * Checks a random walk over seven scale degrees at three levels: single moves from a table, whole
 * melodies over many seeds, and a full run with its console output and timing. The run takes its
 * expected notes from compose and its expected lines from printNote, which the earlier tests
 * cover. That comparison rests on the C generator: the same seed, set just before each use,
 * repeats the same draws.
 */
#include "render/melodicRender.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RenderTestSupport.h"

// Kept out of the unnamed namespace below, where it would declare a different function with
// internal linkage.
void PlayChannel(int channel);

namespace {

const char* const kBanner = "===Tonarelle===     version de Test";

std::string printed(const Note& n)
{
    std::ostringstream out;
    MelodicRender::printNote(out, n);
    return out.str();
}

std::vector<Note> composeWithSeed(unsigned seed)
{
    SeedFor<MelodicRender>(seed);
    return MelodicRender::compose(0, 125, 20);
}

// ---------------------------------------------------------------- one move of the walk

struct MoveCase
{
    const char* what;
    int degree, octave, direction, step;
    int wantDegree, wantOctave, wantDirection;
};

// GoogleTest finds this through its argument's type, so it must share MoveCase's namespace;
// otherwise a failure shows raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.what; }

class MelodicRenderMove : public ::testing::TestWithParam<MoveCase> {};

// The note that is printed next: the moved note carrying the tracked degree.
TEST_P(MelodicRenderMove, GivesTheNextPrintedNoteAndDirection)
{
    const MoveCase& c = GetParam();
    Note n(c.degree, c.octave, 0.0, 125.0);
    int note = c.degree;
    int direction = c.direction;
    // The new degree comes back in note and the new octave in n; setNote joins them before n is
    // read.
    MelodicRender::move(n, note, direction, c.step);
    n.setNote(note);
    EXPECT_EQ(n.getNoteValue(), c.wantDegree);
    EXPECT_EQ(n.getOctav(), c.wantOctave);
    EXPECT_EQ(direction, c.wantDirection);
    EXPECT_EQ(n.getTemp(), 125.0);
}

// A step that would leave 1..7 is taken the other way: Do4 down 2 would be 1 - 2 = -1, so it gives
// 1 + 2 = 3, one octave lower, now going up. Cases are named by index because test names cannot
// hold spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, MelodicRenderMove,
    ::testing::Values(MoveCase{"Do4 down 2 bounces to Mi3", 1, 4, -1, -2, 3, 3, +1},
                      MoveCase{"La4 up 3 bounces to Mi5", 6, 4, +1, +3, 3, 5, -1},
                      MoveCase{"Re4 down 3 bounces to Sol3", 2, 4, -1, -3, 5, 3, +1},
                      MoveCase{"Si4 up 1 bounces to La5", 7, 4, +1, +1, 6, 5, -1},
                      MoveCase{"Sol4 up 2 stays in the octave", 5, 4, +1, +2, 7, 4, +1},
                      MoveCase{"Mi4 down 2 lands on Do4", 3, 4, -1, -2, 1, 4, -1},
                      MoveCase{"a step of 0 repeats the note", 4, 4, -1, 0, 4, 4, -1},
                      MoveCase{"a bounce off Si7 resets the octave to 4", 7, 7, +1, +1, 6, 4, -1},
                      MoveCase{"a bounce off Do1 resets the octave to 4", 1, 1, -1, -1, 2, 4, +1}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return "case" + std::to_string(info.index); });

TEST(MelodicRenderMove, SuccessiveBouncesOffTheTopRaiseTheOctaveThenResetIt)
{
    // n keeps its octave from round to round while the degree and direction are put back, so the
    // bounces add up: 4 to 5, 6, 7, then back to 4.
    Note n(7, 4, 0.0, 125.0);
    int note = 7;
    int direction = +1;
    std::vector<int> octaves;
    for (int k = 0; k < 4; k++) {
        // Back up to Si, then one more step up bounces.
        n.setNote(7);
        note = 7;
        direction = +1;
        MelodicRender::move(n, note, direction, +1);
        octaves.push_back(n.getOctav());
    }
    EXPECT_EQ(octaves, (std::vector<int>{5, 6, 7, 4}));
}

// ---------------------------------------------------------------- whole walks, many seeds

// Is b reachable from a by one move of the walk (some step of -3..3)?
bool oneMoveApart(const Note& a, const Note& b)
{
    // The step is not recorded, so each one is tried. From Si4, s = 1 gives 8, outside 1..7, so b
    // needs degree 7 - 1 = 6 and the octave of a + 1. s = 0 accepts a repeat, which the caller
    // must judge itself.
    for (int s = -3; s <= 3; s++) {
        const int da = a.getNoteValue();
        if (da + s >= 1 && da + s <= 7) {
            if (b.getNoteValue() == da + s && b.getOctav() == a.getOctav())
                return true;
        } else if (b.getNoteValue() == da - s && b.getOctav() == (a + s).getOctav()) {
            return true;
        }
    }
    return false;
}

TEST(MelodicRenderCompose, FollowsTheWalkRulesOnManySeeds)
{
    std::set<double> durationsSeen;
    int walksStartingWithARepeat = 0, octaveChanges = 0;
    for (unsigned seed = 1; seed <= 2000; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<Note> melody = composeWithSeed(seed);
        ASSERT_EQ(melody.size(), 20u);
        EXPECT_EQ(melody[0].getTemp(), 125.0);
        EXPECT_EQ(melody[0].getOctav(), 4);
        bool moved = false;
        for (size_t k = 0; k < melody.size(); k++) {
            const Note& n = melody[k];
            ASSERT_GE(n.getNoteValue(), 1);
            ASSERT_LE(n.getNoteValue(), 7);
            ASSERT_EQ(n.getAlteration(), 0.0);
            const double t = n.getTemp();
            ASSERT_TRUE(t == 125.0 || t == 250.0 || t == 62.0) << t;
            durationsSeen.insert(t);
            if (k == 0)
                continue;
            const Note& prev = melody[k - 1];
            ASSERT_TRUE(oneMoveApart(prev, n)) << "note " << k;
            // A step of 0 is only possible before the first step size is drawn.
            const bool repeat = prev.getNoteValue() == n.getNoteValue() && prev.getOctav() == n.getOctav();
            // A nonzero step changes the degree even in a bounce, where da - s differs from da, so
            // an equal note means a step of 0.
            ASSERT_FALSE(repeat && moved) << "note " << k << " repeats after the walk moved";
            if (repeat && k == 1)
                walksStartingWithARepeat++;
            moved = moved || !repeat;
            if (prev.getOctav() != n.getOctav())
                octaveChanges++;
        }
    }
    // Shows that the loop met these cases; without an opening repeat or an octave change, the
    // checks above could pass without testing them.
    EXPECT_EQ(durationsSeen, (std::set<double>{62.0, 125.0, 250.0}));
    EXPECT_GT(walksStartingWithARepeat, 0);
    EXPECT_GT(octaveChanges, 0);
}

TEST(MelodicRenderCompose, DependsOnlyOnTheSeedAndTheArguments)
{
    const std::vector<Note> a = composeWithSeed(42);
    const std::vector<Note> b = composeWithSeed(42);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); k++)
        EXPECT_TRUE(SameNote(a[k], b[k])) << k;

    SeedFor<MelodicRender>(7);
    const std::vector<Note> shortWalk = MelodicRender::compose(2, 250, 5);
    ASSERT_EQ(shortWalk.size(), 5u);
    EXPECT_EQ(shortWalk[0].getTemp(), 250.0);
    EXPECT_TRUE(MelodicRender::compose(0, 125, 0).empty());
}

// ---------------------------------------------------------------- console lines

struct LineCase
{
    Note note;
    const char* want;
};

TEST(MelodicRenderPrint, WritesTheLineEndFirstThenNoteAndDuration)
{
    // The break comes first, so a note's line is complete, though without a line end, while the
    // note sounds.
    const LineCase cases[] = {
        {Note(5, 4, 0.0, 125.0), "\nSol4 duree(millisecondes):125"},
        {Note(1, 3, 0.0, 250.0), "\nDo3 duree(millisecondes):250"},
        {Note(7, 7, 0.0, 62.0), "\nSi7 duree(millisecondes):62"},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(printed(c.note), c.want);
}

// ---------------------------------------------------------------- one run, on the test clock

class MelodicRenderRun : public ::testing::TestWithParam<TestClock::Sleep> {};

TEST_P(MelodicRenderRun, PrintsEachLineJustBeforeItsNoteAndHoldsEveryNoteForItsDuration)
{
    SeedFor<MelodicRender>(1234);
    const std::vector<Note> expected = MelodicRender::compose(0, 125, 20);

    const GeneratorRun run = RunOnTestClock(
        GetParam(),
        [] {
            // Seeds again because compose above used up draws; the generator must draw in the same
            // order to match.
            SeedFor<MelodicRender>(1234);
            delete new MelodicRender(0, 125, 20, RecordingInstrument::Make);
        },
        ConsoleSoFar);
    const std::string& out = run.out;

    std::string want = std::string(kBanner) + "\n";
    for (const Note& n : expected)
        want += printed(n);
    EXPECT_EQ(out, want);
    // The banner's 35 characters, its line end and the break that opens the first note's line make
    // 37.
    EXPECT_EQ(out.substr(0, 37), std::string(kBanner) + "\n\n");
    EXPECT_NE(out.back(), '\n');

    EXPECT_EQ(RecordingInstrument::created(), 1);
    EXPECT_EQ(RecordingInstrument::live(), 0) << "the instrument is deleted with the generator";
    // The helper's size check only leaves the helper; this wrapper ends the test as well, so
    // expected[k] below stays in range.
    ASSERT_NO_FATAL_FAILURE(ExpectEachNoteHeldForItsDuration(expected, run.returned));
    const std::vector<PlayedNote>& played = RecordingInstrument::log();
    for (size_t k = 0; k < played.size(); k++) {
        const std::string line = printed(expected[k]);
        // Guards the subtraction below, which is unsigned: a shorter text would make it wrap round
        // and substr throw.
        ASSERT_GE(played[k].seen.size(), line.size());
        EXPECT_EQ(played[k].seen.substr(played[k].seen.size() - line.size()), line)
            << "note " << k << " sounds right after its own line";
    }
}

// With WakesEarly a sleep of 125 ends after 124, so the hold passes only if the missing tick is
// slept as well.
INSTANTIATE_TEST_SUITE_P(Sleeps, MelodicRenderRun, ::testing::Values(TestClock::Exact, TestClock::WakesEarly),
                         SleepTestName);

TEST(MelodicRenderDispatch, ChannelsWithoutAGeneratorDoNothing)
{
    StdoutToFile capture;
    for (int channel : {0, 3, 6, -1, 100})
        PlayChannel(channel);
    EXPECT_EQ(capture.text(), "");
}

} // namespace
