// The exit's steps in their order. Each case runs in a fresh process (a death test started
// anew), where the exit sequence is registered by the window made there.

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "ExitSequence.h"
#include "SDL_Init.h"

namespace {

void TellWhetherVideoIsUp(const char* when)
{
    fprintf(stderr, "%s: video %s\n", when, SDL_WasInit(SDL_INIT_VIDEO) ? "up" : "down");
}

void FirstClose()
{
    fputs("the first close\n", stderr);
}

void CloseAudio()
{
    TellWhetherVideoIsUp("close");
}

// Registered before the window, so before the sequence: it runs after it.
void AfterTheSequence()
{
    TellWhetherVideoIsUp("after");
}

struct ExitCase
{
    const char* name;
    bool displayLost;
    int status;
    const char* stderrMatch;
};

void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

// The audio closes while SDL is up, the close handed last is the one run, and SDL quits after
// it; once the display is lost, the process ends after the close, SDL's quit and every later
// step skipped, with status 1.
const ExitCase kExitCases[] = {
    {"Normal", false, 0, "^close: video up\nafter: video down\n$"},
    {"DisplayLost", true, 1, "^close: video up\n$"},
};

class ExitSequenceTest : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(ExitSequenceTest, RunsItsStepsInOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ExitCase& c = GetParam();
    EXPECT_EXIT(
        {
            atexit(AfterTheSequence);
            SDL window(64, 48, "Tonarelle test", false);
            OnExitCloseAudio(FirstClose);
            OnExitCloseAudio(CloseAudio);
            if (c.displayLost)
                NoteDisplayLost();
            exit(0);
        },
        ::testing::ExitedWithCode(c.status), c.stderrMatch);
}

INSTANTIATE_TEST_SUITE_P(Exits, ExitSequenceTest, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

} // namespace
