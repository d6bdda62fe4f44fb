// The input record's drain rules, with events pushed into SDL's queue (dummy video driver),
// and floods of input: what the queue keeps, and how the record comes out of a drain that
// found the queue full.

#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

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

void HangAtExit()
{
    for (;;)
        pause();
}

// A close request arms the exit deadline, as a signal does: an exit that hangs is cut.
TEST_F(InputTest, CloseRequestWhoseExitHangsEndsAtTheDeadlineWithOne)
{
    EXPECT_EXIT(
        {
            atexit(HangAtExit);
            Input in;
            Push({QuitEvent()});
            in.UpdateEvents();
        },
        ::testing::ExitedWithCode(1), "did not end in time");
}

// -- floods ---------------------------------------------------------------------------------
constexpr int kFlood = 10000;

// Event k of a flood: key and button presses with their releases, in an order where the
// queue's last kept event is a press (the queue keeps an even number of the oldest events).
SDL_Event FloodEvent(int k)
{
    static const int keys[] = {SDLK_SPACE, SDLK_2, SDLK_a, SDLK_0, SDLK_3, SDLK_ESCAPE};
    const int pair = k / 2;
    const bool press = (k % 2) == 1; // release first, so that a press comes last
    if (pair % 5 == 2)
        return ButtonEvent(press ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT);
    return KeyEvent(press ? SDL_KEYDOWN : SDL_KEYUP, keys[pair % 6]);
}

class FloodTest : public InputTest
{
protected:

    // Pushes n flood events; gives how many the queue accepted.
    static int PushFlood(int n)
    {
        int accepted = 0;
        for (int k = 0; k < n; k++) {
            SDL_Event e = FloodEvent(k);
            if (SDL_PushEvent(&e) == 0)
                accepted++;
        }
        return accepted;
    }
};

// The queue keeps the oldest events up to its capacity and refuses the rest.
TEST_F(FloodTest, QueueKeepsItsCapacityAndRefusesTheRest)
{
    EXPECT_EQ(PushFlood(kFlood), Input::kQueueCapacity);
    int taken = 0;
    SDL_Event e;
    SDL_Event first;
    while (SDL_PollEvent(&e)) {
        if (taken == 0)
            first = e;
        taken++;
    }
    EXPECT_EQ(taken, Input::kQueueCapacity);
    EXPECT_EQ(first.type, FloodEvent(0).type);
    EXPECT_EQ(first.key.keysym.sym, FloodEvent(0).key.keysym.sym);
}

// After a drain that found the queue full, the flags are those of the devices, not those of
// the events that happened to be kept: here nothing is down, although the last kept event
// is a press.
TEST_F(FloodTest, DrainOfAFullQueueTakesTheDevicesState)
{
    ASSERT_EQ(FloodEvent(Input::kQueueCapacity - 1).type, SDL_KEYDOWN);
    PushFlood(kFlood);
    Input in;
    in.UpdateEvents();
    for (int sym = 0; sym < SDLK_LAST; sym++)
        ASSERT_EQ(in.key[sym], 0) << "key " << sym;
    for (int b = 0; b < 8; b++)
        EXPECT_EQ(in.mousebuttons[b], 0) << "button " << b;
}

// Short of the capacity, the events alone decide, as always: a press last stays set.
TEST_F(FloodTest, DrainBelowCapacityFollowsTheEvents)
{
    int n = Input::kQueueCapacity - 1;
    while (FloodEvent(n - 1).type != SDL_KEYDOWN)
        n--;
    const SDL_Event last = FloodEvent(n - 1);
    EXPECT_EQ(PushFlood(n), n);
    Input in;
    in.UpdateEvents();
    EXPECT_EQ(in.key[last.key.keysym.sym], 1);
}

// A key that its owner has acted on and cleared, and that is still held, is not armed
// again by a drain that found the queue full: after such a drain a flag may only fall.
TEST_F(FloodTest, HeldKeyClearedByItsOwnerStaysClearedAfterAFullDrain)
{
    Uint8* devices = SDL_GetKeyState(nullptr);
    ASSERT_NE(devices, nullptr);
    devices[SDLK_SPACE] = 1; // space is held down
    Input in;
    SDL_Event press = KeyEvent(SDL_KEYDOWN, SDLK_SPACE);
    ASSERT_EQ(SDL_PushEvent(&press), 0);
    in.UpdateEvents();
    ASSERT_EQ(in.key[SDLK_SPACE], 1);
    in.key[SDLK_SPACE] = 0; // acted on

    for (int k = 0; k < 3 * Input::kQueueCapacity; k++) {
        SDL_Event motion = MotionEvent(k % 64, 5, 1, 0);
        SDL_PushEvent(&motion);
    }
    in.UpdateEvents();
    devices[SDLK_SPACE] = 0;
    EXPECT_EQ(in.key[SDLK_SPACE], 0);
}

// The record and the queue work normally once the flood is drained.
TEST_F(FloodTest, QueueWorksAfterAFlood)
{
    PushFlood(kFlood);
    Input in;
    in.UpdateEvents();
    SDL_Event press = KeyEvent(SDL_KEYDOWN, SDLK_1);
    ASSERT_EQ(SDL_PushEvent(&press), 0) << SDL_GetError();
    in.UpdateEvents();
    EXPECT_EQ(in.key[SDLK_1], 1);
}

} // namespace
