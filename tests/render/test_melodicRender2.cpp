/*
 * Checks a six-note figure that sets out from Fa: two moves by one step, then four the other way
 * by a second, with degrees wrapping modulo 7 inside octave 4. Hand-made records test
 * composeFigure alone, then drawn records test it together with drawNoteData over many seeds. The
 * last test runs the generator on the test clock with an SDL window, opened by a global
 * environment before the tests, and compares the screen from note to note.
 */
#include "render/melodicRender2.h"

#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "RenderTestSupport.h"

namespace {

// A record with the given first direction and step, first duration and its count, and
// second duration; the second direction and step follow from the first ones.
randData makeData(int dir, int pas, int nDuree, int duree0, int duree1)
{
    randData d;
    d.duree[0].duree = duree0;
    d.duree[0].nDuree = nDuree;
    d.duree[1].duree = duree1;
    d.duree[1].nDuree = 0;
    d.cad.dir[0].dir = dir;
    d.cad.dir[0].nDirection = 3;
    d.cad.dir[1].dir = -dir;
    d.cad.dir[1].nDirection = 0;
    d.cad.ecart[0].pas = pas;
    d.cad.ecart[0].nEcart = 3;
    // The two steps add up to 5, as in the drawn records, so a case needs to name only the first.
    d.cad.ecart[1].pas = 5 - pas;
    d.cad.ecart[1].nEcart = 0;
    return d;
}

std::vector<int> degrees(const std::vector<Note>& notes)
{
    std::vector<int> out;
    for (const Note& n : notes)
        out.push_back(n.getNoteValue());
    return out;
}

std::string panelText(const std::vector<Note>& notes)
{
    std::string str;
    for (const Note& n : notes)
        str += MelodicRender2::panelEntry(n);
    return str;
}

// The step between two degrees, as a count of degrees upwards modulo 7 (0..6).
int upwards(int from, int to) { return ((to - from) % 7 + 7) % 7; }

// ---------------------------------------------------------------- figures from given records

struct FigureCase
{
    int dir, pas;
    std::vector<int> want;
};

void PrintTo(const FigureCase& c, std::ostream* os) { *os << "dir " << c.dir << " pas " << c.pas; }

class MelodicRender2Figure : public ::testing::TestWithParam<FigureCase> {};

TEST_P(MelodicRender2Figure, MovesTwiceByTheFirstStepThenFourTimesBackByTheSecond)
{
    const FigureCase& c = GetParam();
    const std::vector<Note> notes = MelodicRender2::composeFigure(makeData(c.dir, c.pas, 3, 125, 500));
    EXPECT_EQ(degrees(notes), c.want);
}

// Worked from Fa (4) with 1..7 wrapping round: up 2 gives 6, then 8, which is 1; the second step
// is 5 - 2 = 3 downwards, giving -2, which is 5, then 2, 6 and 3.
INSTANTIATE_TEST_SUITE_P(Table, MelodicRender2Figure,
                         ::testing::Values(FigureCase{+1, 2, {6, 1, 5, 2, 6, 3}},   // La Do Sol Re La Mi
                                           FigureCase{-1, 4, {7, 3, 4, 5, 6, 7}},   // Fa down 4 wraps to Si
                                           FigureCase{+1, 1, {5, 6, 2, 5, 1, 4}},   // Re down 4 gives Sol
                                           FigureCase{+1, 3, {7, 3, 1, 6, 4, 2}},   // Si up 3 wraps to Mi
                                           FigureCase{-1, 3, {1, 5, 7, 2, 4, 6}},   // Do down 3 wraps to Sol
                                           FigureCase{-1, 1, {3, 2, 6, 3, 7, 4}}));

TEST(MelodicRender2Panel, WorkedExampleListsEveryNoteWithOctaveAndDurationName)
{
    const std::vector<Note> notes = MelodicRender2::composeFigure(makeData(+1, 2, 3, 125, 500));
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_EQ(panelText(notes),
              "La_4_Croche/Do_4_Croche/Sol_4_Blanche/Re_4_Blanche/La_4_Blanche/Mi_4_Blanche/");
    EXPECT_EQ(MelodicRender2::panelEntry(Note(2, 4, 0.0, 250.0)), "Re_4_Noire/");
}

TEST(MelodicRender2Durations, FirstDurationHoldsForItsCountMinusOneNotes)
{
    struct Case
    {
        int nDuree, duree0, duree1;
        std::vector<double> want;
    };
    // The count is one more than the notes it covers: 3 gives two notes of the first duration and
    // 4 gives three, out of six. With equal durations the change leaves no trace.
    const Case cases[] = {
        {3, 125, 500, {125, 125, 500, 500, 500, 500}},
        {4, 500, 250, {500, 500, 500, 250, 250, 250}},
        {4, 250, 250, {250, 250, 250, 250, 250, 250}},
    };
    for (const Case& c : cases) {
        std::vector<double> got;
        for (const Note& n : MelodicRender2::composeFigure(makeData(-1, 2, c.nDuree, c.duree0, c.duree1)))
            got.push_back(n.getTemp());
        EXPECT_EQ(got, c.want) << "nDuree " << c.nDuree;
    }
}

// ---------------------------------------------------------------- drawn records, many seeds

TEST(MelodicRender2Draws, KeepTheirRangesAndGiveAValidFigureOnManySeeds)
{
    std::set<int> firstDurations, secondDurations, firstSteps, firstDegrees;
    for (unsigned seed = 1; seed <= 2000; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SeedFor<MelodicRender2>(seed);
        const randData d = MelodicRender2::drawNoteData();
        const int duree0 = d.duree[0].duree, duree1 = d.duree[1].duree;
        ASSERT_TRUE(duree0 == 125 || duree0 == 250 || duree0 == 500);
        ASSERT_TRUE(duree1 == 125 || duree1 == 250 || duree1 == 500);
        ASSERT_TRUE(d.duree[0].nDuree == 3 || d.duree[0].nDuree == 4);
        ASSERT_TRUE(d.cad.dir[0].dir == 1 || d.cad.dir[0].dir == -1);
        ASSERT_EQ(d.cad.dir[1].dir, -d.cad.dir[0].dir);
        ASSERT_EQ(d.cad.dir[0].nDirection, 3);
        ASSERT_GE(d.cad.ecart[0].pas, 1);
        ASSERT_LE(d.cad.ecart[0].pas, 4);
        ASSERT_EQ(d.cad.ecart[0].pas + d.cad.ecart[1].pas, 5);
        ASSERT_EQ(d.cad.ecart[0].nEcart, 3);
        firstDurations.insert(duree0);
        secondDurations.insert(duree1);
        firstSteps.insert(d.cad.ecart[0].pas);

        const std::vector<Note> notes = MelodicRender2::composeFigure(d);
        ASSERT_EQ(notes.size(), 6u);
        for (size_t k = 0; k < notes.size(); k++) {
            ASSERT_EQ(notes[k].getOctav(), 4);
            ASSERT_EQ(notes[k].getAlteration(), 0.0);
            ASSERT_GE(notes[k].getNoteValue(), 1);
            ASSERT_LE(notes[k].getNoteValue(), 7);
            ASSERT_EQ(notes[k].getTemp(), static_cast<int>(k) < d.duree[0].nDuree - 1 ? duree0 : duree1);
        }
        // A first step of 1 to 4 is never a multiple of 7, so the first move always leaves Fa.
        ASSERT_NE(notes[0].getNoteValue(), 4) << "the first note is never Fa";
        firstDegrees.insert(notes[0].getNoteValue());

        // Two moves by the first step, then four back by the second: the steps add up to 5.
        const int up = upwards(4, notes[0].getNoteValue());
        // Undoes the direction: down 4 from Fa lands on Si, where up is 7 - 4 = 3, and 7 - 3 = 4
        // gives back the step.
        const int first = d.cad.dir[0].dir > 0 ? up : 7 - up;
        EXPECT_EQ(first, d.cad.ecart[0].pas);
        EXPECT_EQ(upwards(notes[0].getNoteValue(), notes[1].getNoteValue()), up);
        // In signed steps the first move is dir * pas and the second is -dir * (5 - pas), which
        // equals the first minus 5 * dir. For up 2 this is 2 - 5 = -3, or 4 upwards modulo 7;
        // adding 7 keeps the remainder from being negative.
        const int back = ((up - 5 * d.cad.dir[0].dir) % 7 + 7) % 7;
        for (size_t k = 2; k < notes.size(); k++)
            EXPECT_EQ(upwards(notes[k - 1].getNoteValue(), notes[k].getNoteValue()), back) << k;

        const std::string text = panelText(notes);
        // The longest entry, such as Sol_4_Blanche/, has 14 characters, and six of them make 84.
        EXPECT_LE(text.size(), 84u);
        EXPECT_EQ(text.find(' '), std::string::npos);
    }
    // Shows that the seeds reach each permitted value and do not merely stay in range. Fa up by 1
    // to 4 gives 5, 6, 7, 1 and down gives 3, 2, 1, 7: together the six other degrees.
    EXPECT_EQ(firstDurations, (std::set<int>{125, 250, 500}));
    EXPECT_EQ(secondDurations, (std::set<int>{125, 250, 500}));
    EXPECT_EQ(firstSteps, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(firstDegrees, (std::set<int>{1, 2, 3, 5, 6, 7}));
}

// ---------------------------------------------------------------- one run, on the test clock

// The window and the font library, as the main program has them.
class WindowEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        sdl = new SDL(800, 600, "generator tests", false);
        ASSERT_EQ(TTF_Init(), 0) << TTF_GetError();
    }
    void TearDown() override { TTF_Quit(); }
};
// Registering from a namespace-scope initializer puts the environment in place before main runs
// the tests. GoogleTest takes ownership and deletes it, so nothing here may.
[[maybe_unused]] const ::testing::Environment* const kWindow = ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

// The screen's pixels, as a string to compare.
std::string ScreenPixels()
{
    SDL_Surface* screen = sdl->Screen();
    SDL_LockSurface(screen);
    // The length is passed because pixel bytes may be 0, which would end a C string early; pitch
    // counts whole rows, padding included. The copy has to be made before the unlock.
    const std::string pixels(static_cast<const char*>(screen->pixels), screen->pitch * screen->h);
    SDL_UnlockSurface(screen);
    return pixels;
}

class MelodicRender2Run : public ::testing::TestWithParam<TestClock::Sleep> {};

TEST_P(MelodicRender2Run, ShowsTheGrowingPanelBeforeEachNoteAndHoldsEveryNoteForItsDuration)
{
    SeedFor<MelodicRender2>(99);
    const std::vector<Note> expected = MelodicRender2::composeFigure(MelodicRender2::drawNoteData());

    ASSERT_NE(sdl->Screen(), nullptr);
    // Paints a known background so that the first panel has something to differ from.
    SDL_FillRect(sdl->Screen(), nullptr, SDL_MapRGB(sdl->Screen()->format, 20, 40, 60));
    const std::string before = ScreenPixels();

    const GeneratorRun run = RunOnTestClock(
        GetParam(),
        [] {
            SeedFor<MelodicRender2>(99);
            delete new MelodicRender2(0, 0, RecordingInstrument::Make);
        },
        [](const StdoutToFile&) { return ScreenPixels(); });
    const std::string& out = run.out;
    EXPECT_EQ(out, "") << "the figure goes to the panel, not to the console";
    EXPECT_EQ(RecordingInstrument::created(), 1);
    EXPECT_EQ(RecordingInstrument::live(), 0);

    ASSERT_EQ(expected.size(), 6u);
    // A note's hold runs to the start of the next, so drawing the panel in between must not move
    // the test clock.
    ASSERT_NO_FATAL_FAILURE(ExpectEachNoteHeldForItsDuration(expected, run.returned));
    const std::vector<PlayedNote>& played = RecordingInstrument::log();
    // Each picture is compared with the one before it, and the first with the painted background,
    // so a panel drawn only after its note would already fail at k = 0.
    for (size_t k = 0; k < played.size(); k++) {
        // A new panel, with one more entry, is on the screen when the note starts.
        EXPECT_NE(played[k].seen, k == 0 ? before : played[k - 1].seen) << k;
    }
}

// Both kinds of sleep must give the same holds: a sleep of 500 that wakes after 499 needs one more
// of 1.
INSTANTIATE_TEST_SUITE_P(Sleeps, MelodicRender2Run, ::testing::Values(TestClock::Exact, TestClock::WakesEarly),
                         SleepTestName);

} // namespace
