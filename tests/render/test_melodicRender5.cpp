#include "render/melodicRender5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "RenderTestSupport.h"

namespace {

struct Pitch
{
    int degree, octave;
    bool operator==(const Pitch& o) const { return degree == o.degree && octave == o.octave; }
};

std::ostream& operator<<(std::ostream& out, const Pitch& p) { return out << p.degree << "/" << p.octave; }

std::vector<Pitch> pitches(const std::vector<Note>& notes)
{
    std::vector<Pitch> out;
    for (const Note& n : notes)
        out.push_back({n.getNoteValue(), n.getOctav()});
    return out;
}

// ---------------------------------------------------------------- bass patterns

struct BassCase
{
    int degree, pattern;
    std::vector<Pitch> want;
};

void PrintTo(const BassCase& c, std::ostream* os) { *os << "degree " << c.degree << " pattern " << c.pattern; }

class MelodicRender5Bass : public ::testing::TestWithParam<BassCase> {};

TEST_P(MelodicRender5Bass, GivesThreeNotesOnTheBarDegree)
{
    const BassCase& c = GetParam();
    std::vector<Note> basse;
    MelodicRender5::appendBass(basse, c.degree, c.pattern);
    EXPECT_EQ(pitches(basse), c.want);
    for (const Note& n : basse) {
        EXPECT_EQ(n.getTemp(), 250000.0);
        EXPECT_EQ(n.getAlteration(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MelodicRender5Bass,
                         ::testing::Values(BassCase{5, 1, {{5, 3}, {5, 3}, {5, 3}}},   // Sol3 three times
                                           BassCase{2, 0, {{2, 3}, {3, 3}, {1, 3}}},   // Re3 Mi3 Do3
                                           BassCase{6, 2, {{6, 4}, {3, 3}, {5, 3}}},   // La4 Mi3 Sol3
                                           BassCase{1, 2, {{1, 4}, {3, 3}, {5, 3}}},
                                           BassCase{7, 0, {{7, 3}, {3, 3}, {1, 3}}}));

// ---------------------------------------------------------------- melody of a bar, many seeds

TEST(MelodicRender5BarMelody, HasFiveOrSixNotesOnTheBarDegreeOrJustAbove)
{
    std::set<size_t> counts;
    std::set<double> durations;
    for (int degree = 1; degree <= 7; degree++) {
        const std::set<int> allowed = {degree, degree % 7 + 1, (degree + 1) % 7 + 1};
        std::set<int> seen;
        for (unsigned seed = 1; seed <= 500; seed++) {
            SCOPED_TRACE("degree " + std::to_string(degree) + " seed " + std::to_string(seed));
            SeedFor<MelodicRender5>(seed);
            std::vector<Note> melodie;
            MelodicRender5::composeBarMelody(degree, melodie);
            ASSERT_TRUE(melodie.size() == 5 || melodie.size() == 6) << melodie.size();
            counts.insert(melodie.size());
            for (const Note& n : melodie) {
                ASSERT_EQ(allowed.count(n.getNoteValue()), 1u) << n.getNoteValue();
                seen.insert(n.getNoteValue());
                ASSERT_EQ(n.getOctav(), 4);
                ASSERT_TRUE(n.getTemp() == 125000.0 || n.getTemp() == 250000.0) << n.getTemp();
                durations.insert(n.getTemp());
            }
        }
        EXPECT_EQ(seen, allowed) << "degree " << degree;
    }
    EXPECT_EQ(counts, (std::set<size_t>{5, 6}));
    EXPECT_EQ(durations, (std::set<double>{125000.0, 250000.0}));
}

TEST(MelodicRender5Compose, ThreeBarsGiveFifteenToEighteenMelodyNotesAndNineBassNotes)
{
    std::set<size_t> sizes;
    for (unsigned seed = 1; seed <= 2000; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SeedFor<MelodicRender5>(seed);
        std::vector<Note> melodie, basse;
        MelodicRender5::compose(melodie, basse);
        ASSERT_GE(melodie.size(), 15u);
        ASSERT_LE(melodie.size(), 18u);
        sizes.insert(melodie.size());
        ASSERT_EQ(basse.size(), 9u);
        for (size_t k = 0; k < basse.size(); k++) {
            const int degree = basse[k].getNoteValue();
            ASSERT_GE(degree, 1);
            ASSERT_LE(degree, 7);
            // Only the first note of a bar (pattern 2) is in octave 4.
            ASSERT_TRUE(basse[k].getOctav() == 3 || (k % 3 == 0 && basse[k].getOctav() == 4));
        }
    }
    EXPECT_EQ(sizes, (std::set<size_t>{15, 16, 17, 18}));
}

// ---------------------------------------------------------------- one run, on the test clock

class MelodicRender5Run : public ::testing::TestWithParam<TestClock::Sleep> {};

TEST_P(MelodicRender5Run, PlaysBothVoicesOnACommonBeatAndWritesTheirPositions)
{
    SeedFor<MelodicRender5>(2024);
    std::vector<Note> melodie, basse;
    MelodicRender5::compose(melodie, basse);
    const int nMelodie = static_cast<int>(melodie.size());
    std::vector<bool> rest;
    for (int b = 0; b < 2 * nMelodie; b++)
        rest.push_back(MelodicRender5::Alea(0, 2) == 0);

    const GeneratorRun run = RunOnTestClock(GetParam(), [] {
        SeedFor<MelodicRender5>(2024);
        delete new MelodicRender5(RecordingInstrument::Make);
    });
    const std::string& out = run.out;
    const Uint32 returned = run.returned;
    EXPECT_EQ(RecordingInstrument::created(), 2);
    EXPECT_EQ(RecordingInstrument::live(), 0) << "both pianos go with the generator";

    // The melody beat comes first in a pass, so each line holds a bass position and the
    // next melody position; the last line is a bass position alone, left open.
    std::string want = "===Tonarelle===     version de Test\n";
    for (int b = 0; b < 2 * nMelodie; b++)
        want += "\tcursmelodie : " + std::to_string(b % nMelodie) + "/" + std::to_string(nMelodie) +
                "\ncursbasse : " + std::to_string(b % 9) + "/9";
    EXPECT_EQ(out, want);

    std::vector<Note> wantMelody, wantBass;
    for (int b = 0; b < 2 * nMelodie; b++) {
        if (!rest[b])
            wantMelody.push_back(melodie[b % nMelodie]);
        wantBass.push_back(basse[b % 9]);
    }
    const std::vector<Note> playedMelody = PlayedBy(0), playedBass = PlayedBy(1);
    ASSERT_EQ(playedMelody.size(), wantMelody.size());
    for (size_t k = 0; k < wantMelody.size(); k++)
        EXPECT_TRUE(SameNote(playedMelody[k], wantMelody[k])) << "melody " << k;
    ASSERT_EQ(playedBass.size(), wantBass.size());
    for (size_t k = 0; k < wantBass.size(); k++)
        EXPECT_TRUE(SameNote(playedBass[k], wantBass[k])) << "bass " << k;

    // A beat comes as soon as more than 250 ms have passed since the last: 251 ms apart,
    // not less and not more; the melody's notes fall on beats, and the last beat is held
    // as long as the others before the pianos go.
    std::vector<Uint32> bassTicks;
    for (const PlayedNote& p : RecordingInstrument::log())
        if (p.instrument == 1)
            bassTicks.push_back(p.tick);
    ASSERT_EQ(bassTicks.size(), static_cast<size_t>(2 * nMelodie));
    for (size_t k = 1; k < bassTicks.size(); k++)
        EXPECT_EQ(bassTicks[k] - bassTicks[k - 1], 251u) << "beat " << k;
    EXPECT_EQ(returned - bassTicks.back(), 251u) << "the last beat";
    for (const PlayedNote& p : RecordingInstrument::log()) {
        if (p.instrument == 0) {
            EXPECT_EQ(std::count(bassTicks.begin(), bassTicks.end(), p.tick), 1) << "melody note at " << p.tick;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sleeps, MelodicRender5Run, ::testing::Values(TestClock::Exact, TestClock::WakesEarly),
                         SleepTestName);

// The first beat comes at once and the beats 251 ms apart, whatever the tick counter reads
// when the melody starts: in its first 250 ms too, and across its wrap.
TEST(MelodicRender5Beat, FirstBeatComesAtOnceWhateverTheClockReads)
{
    for (Uint32 start : {10000u, 0u, 100u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start);
        std::vector<Uint32> bassTicks;
        {
            TestClock clock(TestClock::Exact, start);
            StdoutToFile capture;
            RecordingInstrument::Reset();
            delete new MelodicRender5(RecordingInstrument::Make);
        }
        for (const PlayedNote& p : RecordingInstrument::log())
            if (p.instrument == 1)
                bassTicks.push_back(p.tick);
        ASSERT_FALSE(bassTicks.empty());
        EXPECT_EQ(bassTicks[0], start);
        for (size_t k = 1; k < bassTicks.size(); k++)
            EXPECT_EQ(bassTicks[k] - bassTicks[k - 1], 251u) << "beat " << k;
    }
}

// The beat loop sleeps until the next beat is due: more than 250 ms after the last one.
TEST(MelodicRender5Beat, NextBeatIsDueMoreThanABeatAfterTheLast)
{
    struct Case
    {
        Uint32 now, last, wait;
    };
    const Case cases[] = {
        {1000, 1000, 251}, {1100, 1000, 151}, {1250, 1000, 1}, {1251, 1000, 0}, {5000, 1000, 0},
        {10, 0xFFFFFFF0u, 225}, // across the tick counter's wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(MelodicRender5::NextBeatIn(c.now, c.last), c.wait) << c.now << " after " << c.last;
}

} // namespace
