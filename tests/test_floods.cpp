// Floods of input through SDL's event queue (dummy video driver): what the queue keeps, and
// how the input record comes out of a drain that found the queue full.

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>

#include "Input.h"
#include "SdlEvents.h"

namespace {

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

class FloodTest : public ::testing::Test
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
