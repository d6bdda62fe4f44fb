// The input record's drain rules, with events pushed into SDL's queue (dummy video driver).

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Input.h"
#include "SdlEvents.h"

namespace {

class InputTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_NE(SDL_SetVideoMode(64, 64, 32, SDL_SWSURFACE), nullptr) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override
    {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
    }

    static void Push(const std::vector<SDL_Event>& events)
    {
        for (SDL_Event e : events)
            ASSERT_EQ(SDL_PushEvent(&e), 0) << SDL_GetError();
    }
};

TEST_F(InputTest, StartsCleared)
{
    Input in;
    for (char k : in.key)
        EXPECT_EQ(k, 0);
    for (char b : in.mousebuttons)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(in.mousex, 0);
    EXPECT_EQ(in.mousey, 0);
    EXPECT_EQ(in.mousexrel, 0);
    EXPECT_EQ(in.mouseyrel, 0);
    EXPECT_EQ(in.quit, 0);
}

TEST_F(InputTest, PressAndReleaseInOneDrainLeaveTheFlagClear)
{
    Input in;
    Push({KeyEvent(SDL_KEYDOWN, SDLK_1), KeyEvent(SDL_KEYUP, SDLK_1)});
    in.UpdateEvents();
    EXPECT_EQ(in.key[SDLK_1], 0);
    EXPECT_EQ(in.event.type, SDL_KEYUP); // the last event taken
}

TEST_F(InputTest, HeldKeyStaysSetUntilReleaseOrClearedByOwner)
{
    Input in;
    Push({KeyEvent(SDL_KEYDOWN, SDLK_SPACE)});
    in.UpdateEvents();
    EXPECT_EQ(in.key[SDLK_SPACE], 1);
    in.UpdateEvents(); // nothing new: still held
    EXPECT_EQ(in.key[SDLK_SPACE], 1);

    in.key[SDLK_SPACE] = 0; // the owner acted on it
    in.UpdateEvents();
    EXPECT_EQ(in.key[SDLK_SPACE], 0);

    Push({KeyEvent(SDL_KEYDOWN, SDLK_a)});
    in.UpdateEvents();
    Push({KeyEvent(SDL_KEYUP, SDLK_a)});
    in.UpdateEvents();
    EXPECT_EQ(in.key[SDLK_a], 0);
}

TEST_F(InputTest, WheelNotchReadsAsOnePressForExactlyOneDrain)
{
    for (int wheel : {SDL_BUTTON_WHEELUP, SDL_BUTTON_WHEELDOWN}) {
        SCOPED_TRACE(wheel);
        Input in;
        Push({ButtonEvent(SDL_MOUSEBUTTONDOWN, wheel), ButtonEvent(SDL_MOUSEBUTTONUP, wheel)});
        in.UpdateEvents();
        EXPECT_EQ(in.mousebuttons[wheel], 1);
        in.UpdateEvents();
        EXPECT_EQ(in.mousebuttons[wheel], 0);
    }
}

TEST_F(InputTest, OrdinaryButtonsFollowPressAndRelease)
{
    for (int button : {SDL_BUTTON_LEFT, SDL_BUTTON_MIDDLE, SDL_BUTTON_RIGHT, 6, 7}) {
        SCOPED_TRACE(button);
        Input in;
        Push({ButtonEvent(SDL_MOUSEBUTTONDOWN, button)});
        in.UpdateEvents();
        EXPECT_EQ(in.mousebuttons[button], 1);
        in.UpdateEvents();
        EXPECT_EQ(in.mousebuttons[button], 1);
        Push({ButtonEvent(SDL_MOUSEBUTTONUP, button)});
        in.UpdateEvents();
        EXPECT_EQ(in.mousebuttons[button], 0);
    }
}

TEST_F(InputTest, OnlyMotionMovesThePointer)
{
    Input in;
    Push({MotionEvent(120, 45, -3, 7)});
    in.UpdateEvents();
    EXPECT_EQ(in.mousex, 120);
    EXPECT_EQ(in.mousey, 45);
    EXPECT_EQ(in.mousexrel, -3);
    EXPECT_EQ(in.mouseyrel, 7);

    Push({ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 300, 200),
          ButtonEvent(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 310, 210)});
    in.UpdateEvents();
    EXPECT_EQ(in.mousex, 120);
    EXPECT_EQ(in.mousey, 45);
    EXPECT_EQ(in.mousexrel, -3);
    EXPECT_EQ(in.mouseyrel, 7);
}

// Symbols and button numbers without a slot change nothing (and, under AddressSanitizer,
// write nothing outside the record).
TEST_F(InputTest, EventsWithoutASlotChangeNothing)
{
    Input in;
    in.key[SDLK_LAST - 1] = 1;
    in.mousebuttons[7] = 1;
    Input before = in;

    Push({KeyEvent(SDL_KEYDOWN, SDLK_LAST), KeyEvent(SDL_KEYDOWN, SDLK_LAST + 100), KeyEvent(SDL_KEYUP, SDLK_LAST),
          ButtonEvent(SDL_MOUSEBUTTONDOWN, 8), ButtonEvent(SDL_MOUSEBUTTONDOWN, 255),
          ButtonEvent(SDL_MOUSEBUTTONUP, 8)});
    in.UpdateEvents();

    EXPECT_EQ(memcmp(in.key, before.key, sizeof in.key), 0);
    EXPECT_EQ(memcmp(in.mousebuttons, before.mousebuttons, sizeof in.mousebuttons), 0);
    EXPECT_EQ(in.quit, 0);
}

TEST_F(InputTest, EmptyQueueClearsOnlyTheWheelFlags)
{
    Input in;
    Push({KeyEvent(SDL_KEYDOWN, SDLK_4), MotionEvent(10, 20, 1, -1), ButtonEvent(SDL_MOUSEBUTTONDOWN, 3),
          ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_WHEELUP), ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_WHEELDOWN)});
    in.UpdateEvents();
    Input before = in;

    in.UpdateEvents();

    Input expected = before;
    expected.mousebuttons[SDL_BUTTON_WHEELUP] = 0;
    expected.mousebuttons[SDL_BUTTON_WHEELDOWN] = 0;
    EXPECT_EQ(memcmp(in.key, expected.key, sizeof in.key), 0);
    EXPECT_EQ(memcmp(in.mousebuttons, expected.mousebuttons, sizeof in.mousebuttons), 0);
    EXPECT_EQ(in.mousex, 10);
    EXPECT_EQ(in.mousey, 20);
    EXPECT_EQ(in.mousexrel, 1);
    EXPECT_EQ(in.mouseyrel, -1);
    EXPECT_EQ(memcmp(&in.event, &before.event, sizeof in.event), 0);
}

// Reports, as the process exits, what the drain had applied and what it left in the queue.
Input* g_draining = nullptr;
void ReportAtExit()
{
    SDL_Event left[4];
    const int nLeft = SDL_PeepEvents(left, 4, SDL_PEEKEVENT, SDL_ALLEVENTS);
    fprintf(stderr, "applied 1=%d quit=%d; not applied 2=%d; left=%d\n", g_draining->key[SDLK_1],
            g_draining->quit, g_draining->key[SDLK_2], nLeft);
}

TEST_F(InputTest, CloseRequestAppliesEarlierEventsThenExitsWithZero)
{
    EXPECT_EXIT(
        {
            Input in;
            g_draining = &in;
            atexit(ReportAtExit);
            Push({KeyEvent(SDL_KEYDOWN, SDLK_1), QuitEvent(), KeyEvent(SDL_KEYDOWN, SDLK_2)});
            in.UpdateEvents();
            fprintf(stderr, "drain returned\n");
        },
        ::testing::ExitedWithCode(0), "applied 1=1 quit=1; not applied 2=0; left=1");
}

} // namespace
