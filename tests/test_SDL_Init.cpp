// The window class and the picture loaders, under SDL's dummy video driver. The frame clock
// and the event wait are replaced through the class's hooks, so nothing here depends on
// how fast the machine is.

#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Input.h"
#include "SDL_Init.h"

// Reaches the window's private sources of time and events.
struct SDLTestHooks
{
    static void SetClock(SDL& window, Uint32 (*ticks)(void)) { window.m_ticks = ticks; }
    static void SetSleep(SDL& window, void (*sleep)(int, std::optional<Uint32>)) { window.m_sleep = sleep; }
    static void SetPump(SDL& window, void (*pump)(void)) { window.m_pump = pump; }
};

namespace {

// A clock that moves only when the test says so.
Uint32 g_now = 0;
Uint32 FakeTicks()
{
    return g_now;
}

// A sleep that plays a script: each call puts the next batch of events into SDL's queue, as
// if they had arrived while the thread slept.
std::deque<std::vector<SDL_Event>> g_batches;
int g_waits = 0;
void ScriptedSleep(int, std::optional<Uint32>)
{
    ++g_waits;
    if (g_batches.empty())
        throw std::runtime_error("waited again after the last batch of events");
    for (SDL_Event e : g_batches.front())
        SDL_PushEvent(&e);
    g_batches.pop_front();
}

SDL_Event Event(Uint8 type, int detail = 0)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    switch (type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        e.key.keysym.sym = static_cast<SDLKey>(detail ? detail : SDLK_a);
        e.key.state = (type == SDL_KEYDOWN) ? SDL_PRESSED : SDL_RELEASED;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        e.button.button = static_cast<Uint8>(detail ? detail : SDL_BUTTON_LEFT);
        e.button.state = (type == SDL_MOUSEBUTTONDOWN) ? SDL_PRESSED : SDL_RELEASED;
        break;
    case SDL_MOUSEMOTION:
        e.motion.x = 10;
        e.motion.y = 20;
        break;
    default:
        break;
    }
    return e;
}

int QueuedEvents()
{
    SDL_Event seen[16];
    return SDL_PeepEvents(seen, 16, SDL_PEEKEVENT, SDL_ALLEVENTS);
}

class SDLTest : public ::testing::Test
{
protected:
    SDLTest() : window(320, 240, "Tonarelle test", false)
    {
        SDLTestHooks::SetClock(window, FakeTicks);
        SDLTestHooks::SetSleep(window, ScriptedSleep);
        g_now = 1000;
        g_batches.clear();
        g_waits = 0;
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
    }

    SDL window;
};

TEST_F(SDLTest, DefaultWindowIs640By480At32BitsWithItsCaption)
{
    SDL standard;
    EXPECT_EQ(standard.W(), 640);
    EXPECT_EQ(standard.H(), 480);
    EXPECT_FALSE(standard.FullScreen());
    ASSERT_NE(standard.Screen(), nullptr);
    EXPECT_EQ(standard.Screen()->w, 640);
    EXPECT_EQ(standard.Screen()->h, 480);
    EXPECT_EQ(standard.Screen()->format->BitsPerPixel, 32);
    char* caption = nullptr;
    SDL_WM_GetCaption(&caption, nullptr);
    ASSERT_NE(caption, nullptr);
    EXPECT_STREQ(caption, "SDL window");
}

// A frame is shown only when strictly more than 30 ms have passed, counted on the 32-bit
// tick counter (which wraps after about 49 days).
TEST_F(SDLTest, FramePacing)
{
    struct Case
    {
        Uint32 lastFrame, now;
        bool shown;
    };
    const Case cases[] = {
        {1000, 1000, false},
        {1000, 1030, false},
        {1000, 1031, true},
        {1000, 60000, true},
        {0xFFFFFFF0u, 0x0000000Eu, false}, // 30 ms across the wrap
        {0xFFFFFFF0u, 0x0000000Fu, true},  // 31 ms across the wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lastFrame << " -> " << c.now);
        window.ForceFlip();
        g_now = c.lastFrame;
        ASSERT_TRUE(window.Flip());
        g_now = c.now;
        EXPECT_EQ(window.Flip(), c.shown);
    }
}

TEST_F(SDLTest, FlipCountsFromTheLastFrameShown)
{
    window.ForceFlip();
    g_now = 5000;
    ASSERT_TRUE(window.Flip());
    g_now = 5020;
    EXPECT_FALSE(window.Flip()); // refused: does not move the reference
    g_now = 5031;
    EXPECT_TRUE(window.Flip());
    g_now = 5061;
    EXPECT_FALSE(window.Flip());
    g_now = 5062;
    EXPECT_TRUE(window.Flip());
}

TEST_F(SDLTest, ForceFlipMakesTheNextFlipShowAFrame)
{
    window.ForceFlip();
    ASSERT_TRUE(window.Flip());
    EXPECT_FALSE(window.Flip());
    window.ForceFlip();
    EXPECT_TRUE(window.Flip());
}

TEST_F(SDLTest, SetHThenSetWResizeTheScreenOneSideAtATime)
{
    window.SetH(300);
    EXPECT_EQ(window.Screen()->w, 320); // first mode: old width, new height
    EXPECT_EQ(window.Screen()->h, 300);
    window.SetW(400);
    EXPECT_EQ(window.W(), 400);
    EXPECT_EQ(window.H(), 300);
    EXPECT_EQ(window.Screen()->w, 400);
    EXPECT_EQ(window.Screen()->h, 300);
    EXPECT_EQ(window.Screen()->format->BitsPerPixel, 32);
}

// Each missing file is named once per run, whichever loader meets it and however often: a
// sequence of loads, each with what it writes on stderr. Null every time.
TEST_F(SDLTest, MissingPictureIsNamedAtItsFirstFailureOnlyAndGivesNull)
{
    using Loader = SDL_Surface* (*)(char*);
    struct Load
    {
        const char* loader;
        Loader load;
        std::string file;
        std::string err;
    };
    const std::string first = "rsrc/img/no_such_picture.png", second = "rsrc/img/gui/no_such_button.png";
    const Load loads[] = {
        {"ImgLoad", ImgLoad, first, "\nImpossible de charger '" + first + "' "},
        {"ImgLoad", ImgLoad, first, ""},
        {"ImgLoad32", ImgLoad32, first, ""},
        {"ImgLoad32", ImgLoad32, second, "\nImpossible de charger '" + second + "' "},
        {"ImgLoad32", ImgLoad32, second, ""},
        {"ImgLoad", ImgLoad, second, ""},
    };
    for (const Load& l : loads) {
        SCOPED_TRACE(std::string(l.loader) + " " + l.file);
        std::string file = l.file;
        ::testing::internal::CaptureStderr();
        SDL_Surface* picture = l.load(file.data());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), l.err);
        EXPECT_EQ(picture, nullptr);
    }
}

// A 24-bit picture written for the test, with one known colour.
class PictureTest : public SDLTest
{
protected:
    void SetUp() override
    {
        path = ::testing::TempDir() + "tonarelle_picture_" + std::to_string(getpid()) + ".bmp";
        SDL_Surface* source = SDL_CreateRGBSurface(SDL_SWSURFACE, 12, 8, 24, 0xFF0000, 0x00FF00, 0x0000FF, 0);
        ASSERT_NE(source, nullptr);
        SDL_FillRect(source, nullptr, SDL_MapRGB(source->format, 10, 200, 30));
        ASSERT_EQ(SDL_SaveBMP(source, path.c_str()), 0);
        SDL_FreeSurface(source);
    }
    void TearDown() override { remove(path.c_str()); }

    static void ExpectColour(SDL_Surface* picture)
    {
        SDL_LockSurface(picture);
        Uint32 pixel = 0;
        memcpy(&pixel, picture->pixels, picture->format->BytesPerPixel);
        SDL_UnlockSurface(picture);
        Uint8 r, g, b;
        SDL_GetRGB(pixel, picture->format, &r, &g, &b);
        EXPECT_EQ(r, 10);
        EXPECT_EQ(g, 200);
        EXPECT_EQ(b, 30);
    }

    std::string path;
};

TEST_F(PictureTest, ImgLoadKeepsThePictureAsLoaded)
{
    SDL_Surface* picture = ImgLoad(path.data());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->format->BitsPerPixel, 24);
    EXPECT_EQ(picture->w, 12);
    EXPECT_EQ(picture->h, 8);
    ExpectColour(picture);
    SDL_FreeSurface(picture);
}

TEST_F(PictureTest, ImgLoad32ConvertsToTheScreenFormat)
{
    SDL_Surface* picture = ImgLoad32(path.data());
    ASSERT_NE(picture, nullptr);
    const SDL_PixelFormat* screen = window.Screen()->format;
    EXPECT_EQ(picture->format->BitsPerPixel, 32);
    EXPECT_EQ(picture->format->Rmask, screen->Rmask);
    EXPECT_EQ(picture->format->Gmask, screen->Gmask);
    EXPECT_EQ(picture->format->Bmask, screen->Bmask);
    EXPECT_EQ(picture->w, 12);
    EXPECT_EQ(picture->h, 8);
    ExpectColour(picture);
    SDL_FreeSurface(picture);
}

TEST_F(PictureTest, ImgLoad32WithoutAScreenReturnsThePictureUnconverted)
{
    SDL_QuitSubSystem(SDL_INIT_VIDEO); // no video mode: nothing to convert to
    // The file is named at its first failure only.
    for (const std::string& err : {"\nImpossible de chnager le format de '" + path + "' ", std::string()}) {
        ::testing::internal::CaptureStderr();
        SDL_Surface* picture = ImgLoad32(path.data());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->format->BitsPerPixel, 24);
        ExpectColour(picture);
        SDL_FreeSurface(picture);
    }
}

struct PauseCase
{
    const char* name;
    bool mouse, keyboard;
    std::vector<std::vector<SDL_Event>> batches; // one per wait; the last one ends the pause
};

void PrintTo(const PauseCase& c, std::ostream* os)
{
    *os << c.name;
}

class PauseTest : public SDLTest, public ::testing::WithParamInterface<PauseCase>
{
};

TEST_P(PauseTest, EndsOnThePressThatWasTakenLast)
{
    const PauseCase& c = GetParam();
    g_batches.assign(c.batches.begin(), c.batches.end());
    window.Pause(c.mouse, c.keyboard);
    EXPECT_EQ(g_waits, static_cast<int>(c.batches.size()));
    EXPECT_EQ(QueuedEvents(), 0); // every event taken during the wait is used up
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PauseTest,
    ::testing::Values(
        PauseCase{"KeyPress", true, true, {{Event(SDL_KEYDOWN)}}},
        PauseCase{"MousePress", true, true, {{Event(SDL_MOUSEBUTTONDOWN)}}},
        PauseCase{"NotOnReleaseOrMotion",
                  true,
                  true,
                  {{Event(SDL_KEYUP)}, {Event(SDL_MOUSEMOTION)}, {Event(SDL_MOUSEBUTTONUP)}, {Event(SDL_KEYDOWN)}}},
        PauseCase{"NotWhenAReleaseFollowsThePress",
                  true,
                  true,
                  {{Event(SDL_KEYDOWN), Event(SDL_KEYUP)},
                   {Event(SDL_MOUSEBUTTONDOWN), Event(SDL_MOUSEBUTTONUP)},
                   {Event(SDL_MOUSEBUTTONDOWN)}}},
        PauseCase{"PressAfterOtherEventsInOneDrain",
                  true,
                  true,
                  {{Event(SDL_MOUSEMOTION), Event(SDL_KEYUP, SDLK_b), Event(SDL_KEYDOWN, SDLK_1)}}},
        PauseCase{"NothingTakenAfterAWakeUp", true, true, {{}, {Event(SDL_KEYDOWN)}}},
        PauseCase{"MouseOnlyIgnoresKeys", true, false, {{Event(SDL_KEYDOWN)}, {Event(SDL_MOUSEBUTTONDOWN)}}},
        PauseCase{"KeyboardOnlyIgnoresClicks", false, true, {{Event(SDL_MOUSEBUTTONDOWN)}, {Event(SDL_KEYDOWN)}}},
        PauseCase{"NeitherReturnsAtOnce", false, false, {}}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

TEST_F(SDLTest, CloseRequestDuringPauseEndsTheProcessWithZero)
{
    g_batches.assign({{Event(SDL_KEYUP)}, {Event(SDL_MOUSEMOTION), Event(SDL_QUIT), Event(SDL_KEYDOWN)}});
    EXPECT_EXIT(
        {
            window.Pause(true, true);
            fprintf(stderr, "pause returned\n");
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The sleeps of a test, each with its timeout (none: until something comes).
typedef std::vector<std::optional<Uint32>> Sleeps;
Sleeps g_sleeps;

// One sleep on the test clock: the next batch of the script comes 200 ms into it and wakes
// it; without one it lasts its whole timeout. Gives the batch (empty when none came).
std::vector<SDL_Event> SleepOnTheTestClock(std::optional<Uint32> timeoutMs)
{
    g_sleeps.push_back(timeoutMs);
    if (g_sleeps.size() > 1000)
        throw std::runtime_error("the wait does not end: 1000 sleeps");
    if (g_batches.empty()) {
        if (!timeoutMs)
            throw std::runtime_error("a sleep without a timeout, and nothing left to wake it");
        g_now += *timeoutMs;
        return {};
    }
    g_now += std::min<Uint32>(timeoutMs.value_or(200), 200);
    std::vector<SDL_Event> batch = g_batches.front();
    g_batches.pop_front();
    return batch;
}

// The batch comes straight into SDL's queue.
void TimedSleep(int, std::optional<Uint32> timeoutMs)
{
    for (SDL_Event e : SleepOnTheTestClock(timeoutMs))
        SDL_PushEvent(&e);
}

SDL_Event Motion(int x)
{
    SDL_Event e = Event(SDL_MOUSEMOTION);
    e.motion.x = static_cast<Uint16>(x);
    return e;
}

class WaitTest : public SDLTest
{
protected:
    WaitTest()
    {
        SDLTestHooks::SetSleep(window, TimedSleep);
        g_sleeps.clear();
    }

    // The queue's events as (type, key symbol or pointer x), in order, taking them.
    static std::vector<std::pair<int, int>> TakeQueue()
    {
        std::vector<std::pair<int, int>> taken;
        SDL_Event e;
        while (SDL_PollEvent(&e))
            taken.emplace_back(e.type, e.type == SDL_MOUSEMOTION ? static_cast<int>(e.motion.x) : static_cast<int>(e.key.keysym.sym));
        return taken;
    }
};

// A blocked phase sleeps to its deadline whatever arrives. The input that arrived is queued
// when it ends, in order, as the latest event of each key, button and of the pointer.
TEST_F(WaitTest, BlockedWaitLastsToItsDeadlineAndQueuesTheLatestInputInOrder)
{
    g_batches.assign({{Event(SDL_KEYDOWN, SDLK_1), Motion(1), Event(SDL_KEYDOWN, SDLK_a), Motion(2)},
                      {Event(SDL_MOUSEBUTTONDOWN), Motion(3), Event(SDL_KEYUP, SDLK_1)},
                      {Event(SDL_KEYDOWN, SDLK_SPACE)}});
    window.Delay(600);
    EXPECT_EQ(g_now, 1600u);
    EXPECT_LE(g_sleeps.size(), 4u) << "it sleeps, it does not poll";
    const std::vector<std::pair<int, int>> expected = {{SDL_KEYDOWN, SDLK_a},
                                                       {SDL_MOUSEBUTTONDOWN, SDLK_UNKNOWN},
                                                       {SDL_MOUSEMOTION, 3},
                                                       {SDL_KEYUP, SDLK_1},
                                                       {SDL_KEYDOWN, SDLK_SPACE}};
    auto taken = TakeQueue();
    ASSERT_EQ(taken.size(), expected.size());
    taken[1].second = SDLK_UNKNOWN; // a click has no key symbol
    EXPECT_EQ(taken, expected);
}

// A flood during a blocked phase loses nothing that matters: the queue holds one event per
// key at the end, and a key held last reads pressed after the drain.
TEST_F(WaitTest, FloodDuringABlockedPhaseLeavesEveryFlagAsTheWholeSequenceWould)
{
    std::vector<SDL_Event> flood;
    for (int k = 0; k < 1000; k++) {
        flood.push_back(Event(SDL_KEYDOWN, k % 2 ? SDLK_a : SDLK_SPACE));
        flood.push_back(Event(SDL_KEYUP, k % 2 ? SDLK_a : SDLK_SPACE));
        flood.push_back(Motion(k % 100));
    }
    flood.push_back(Event(SDL_KEYDOWN, SDLK_1));
    for (size_t from = 0; from < flood.size(); from += 100) // as fast as the queue takes them
        g_batches.push_back(std::vector<SDL_Event>(flood.begin() + from,
                                                   flood.begin() + std::min(flood.size(), from + 100)));
    window.Delay(60000);
    Input in;
    in.UpdateEvents();
    EXPECT_EQ(in.key[SDLK_1], 1);
    EXPECT_EQ(in.key[SDLK_a], 0);
    EXPECT_EQ(in.key[SDLK_SPACE], 0);
    EXPECT_EQ(in.mousex, 99);
}

TEST_F(WaitTest, WaitForAnEventEndsWhenOneArrivesOrAtItsDeadline)
{
    g_batches.assign({{}, {Event(SDL_KEYUP, SDLK_b)}});
    window.WaitForEvent();
    EXPECT_EQ(g_sleeps, (Sleeps{std::nullopt, std::nullopt}));
    EXPECT_EQ(TakeQueue().size(), 1u) << "the event is left for the drain";

    g_sleeps.clear();
    EXPECT_FALSE(window.Wait(g_now + 40, true));
    EXPECT_EQ(g_sleeps, Sleeps{40});
}

// Whatever blocks, a close request ends the program at once with status 0.
TEST_F(WaitTest, CloseRequestDuringABlockedPhaseEndsTheProcessWithZero)
{
    g_batches.assign({{Event(SDL_KEYDOWN, SDLK_1)}, {Motion(4), Event(SDL_QUIT), Event(SDL_KEYDOWN, SDLK_2)}});
    EXPECT_EXIT(
        {
            window.Delay(60000);
            fprintf(stderr, "the wait returned at %u\n", g_now);
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// -- deadlines on the 32-bit tick counter, which wraps after 49.7 days -----------------------

// A blocked phase whose deadline falls on the counter's last value ends there; one across the
// wrap lasts its length.
TEST_F(WaitTest, BlockedWaitEndsOnTheLastTickBeforeTheWrapAndAcrossIt)
{
    g_now = 0xFFFFFFFEu;
    window.Delay(1);
    EXPECT_EQ(g_now, 0xFFFFFFFFu);
    EXPECT_EQ(g_sleeps, Sleeps{1});

    g_sleeps.clear();
    g_now = 0xFFFFFFFEu;
    window.Delay(300);
    EXPECT_EQ(g_now, 298u);
    EXPECT_EQ(g_sleeps, Sleeps{300});
}

// The main loop's wait for a frame due in a tick (main.cpp), one tick before the wrap: it
// lasts that tick, it does not wait for an event.
TEST_F(WaitTest, MainLoopsWaitForAFrameEndsOneTickLaterAtTheWrap)
{
    for (Uint32 start : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        g_sleeps.clear();
        g_now = start;
        EXPECT_FALSE(window.Wait(g_now + 1, true));
        EXPECT_EQ(g_now, start + 1);
        EXPECT_EQ(g_sleeps, Sleeps{1});
    }
}

// ForceFlip shows the next frame whatever the clock reads, in the counter's first 30 ms too.
TEST_F(SDLTest, ForceFlipShowsTheNextFrameAtAnyTick)
{
    for (Uint32 now : {0u, 10u, 30u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(now);
        g_now = now;
        window.ForceFlip();
        EXPECT_TRUE(window.Flip());
        EXPECT_FALSE(window.Flip());
    }
}

// -- the window system's events ------------------------------------------------------------

// Events the window system has sent and SDL has not read yet. The next pump brings them in,
// each through the event filter, as sdl12-compat does: an event the filter refuses is not
// queued, one that finds the queue full is dropped.
std::vector<SDL_Event> g_sent;
void PumpSent()
{
    SDL_EventFilter filter = SDL_GetEventFilter();
    std::vector<SDL_Event> sent;
    sent.swap(g_sent);
    for (SDL_Event& e : sent)
        if (filter == nullptr || filter(&e))
            SDL_PushEvent(&e);
}

// The batch is sent by the window system: the next pump brings it in.
void SleepWhileSent(int, std::optional<Uint32> timeoutMs)
{
    const std::vector<SDL_Event> batch = SleepOnTheTestClock(timeoutMs);
    g_sent.insert(g_sent.end(), batch.begin(), batch.end());
}

// What n pointer crossings of the window send: the pointer comes in (focus event, motion),
// goes out (focus event); every tenth uncovers part of the window (repaint request).
std::vector<SDL_Event> Crossings(int n)
{
    std::vector<SDL_Event> events;
    for (int k = 0; k < n; k++) {
        for (Uint8 gain : {1, 0}) {
            SDL_Event focus = Event(SDL_ACTIVEEVENT);
            focus.active.gain = gain;
            focus.active.state = SDL_APPMOUSEFOCUS;
            events.push_back(focus);
            if (gain)
                events.push_back(Motion(k % 300));
        }
        if (k % 10 == 0)
            events.push_back(Event(SDL_VIDEOEXPOSE));
    }
    return events;
}

class WindowSystemTest : public WaitTest
{
protected:
    WindowSystemTest()
    {
        SDLTestHooks::SetSleep(window, SleepWhileSent);
        SDLTestHooks::SetPump(window, PumpSent);
        g_sent.clear();
    }

    static int KeyAfterTheDrain(SDLKey sym)
    {
        Input in;
        in.UpdateEvents();
        return in.key[sym];
    }
};

// Input is given back in the order it came, whatever wait it came in: a key's state after the
// phase is what its last event left, whether that event came inside a wait (in the wait's
// batch) or while the phase worked between two waits (sent, taken by the next wait).
TEST_F(WindowSystemTest, KeyAfterTwoWaitsIsWhatItsLastEventLeft)
{
    struct Case {
        const char* what;
        std::vector<SDL_Event> inFirstWait, betweenWaits;
        int key;
    } cases[] = {
        {"a release between the waits (a tap during the phase acts not after it)",
         {Event(SDL_KEYDOWN, SDLK_a)}, {Event(SDL_KEYUP, SDLK_a)}, 0},
        {"a press between the waits (a key held past the phase)",
         {Event(SDL_KEYDOWN, SDLK_a), Event(SDL_KEYUP, SDLK_a)}, {Event(SDL_KEYDOWN, SDLK_a)}, 1},
        {"a tap inside one wait", {Event(SDL_KEYDOWN, SDLK_a), Event(SDL_KEYUP, SDLK_a)}, {}, 0},
    };
    for (const Case& c : cases) {
        g_batches.assign({c.inFirstWait});
        window.Delay(300);
        g_sent = c.betweenWaits;
        window.Delay(300);
        EXPECT_EQ(KeyAfterTheDrain(SDLK_a), c.key) << c.what;
    }
}

// Several keys over three waits: each comes out as its last event left it, in order.
TEST_F(WindowSystemTest, InputOfSeveralWaitsIsGivenBackInOrder)
{
    g_batches.assign({{Event(SDL_KEYDOWN, SDLK_1), Event(SDL_KEYDOWN, SDLK_2)}});
    window.Delay(300);
    g_sent = {Event(SDL_KEYUP, SDLK_1)};
    g_batches.assign({{Event(SDL_KEYDOWN, SDLK_3)}});
    window.Delay(300);
    g_sent = {Event(SDL_KEYUP, SDLK_3)};
    window.Delay(300);
    const std::vector<std::pair<int, int>> expected = {
        {SDL_KEYDOWN, SDLK_2}, {SDL_KEYUP, SDLK_1}, {SDL_KEYUP, SDLK_3}};
    EXPECT_EQ(TakeQueue(), expected);
}

// A blocked phase takes every event off SDL's queue: focus and repaint requests, far more
// than the queue holds, leave room for a close request, which ends the program.
TEST_F(WindowSystemTest, CloseRequestAfterAFloodOfFocusEventsEndsTheProcessWithZero)
{
    g_batches.assign({Crossings(200), Crossings(200), {Event(SDL_QUIT)}});
    EXPECT_EXIT(
        {
            window.Delay(60000);
            fprintf(stderr, "the wait returned at %u\n", g_now);
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// Outside a blocked phase too: a close request that finds the queue full (input nobody has
// drained yet) ends the program at the next wait.
TEST_F(WindowSystemTest, CloseRequestThatFindsTheQueueFullEndsTheProcessAtTheNextWait)
{
    EXPECT_EXIT(
        {
            for (int k = 0; k < Input::kQueueCapacity; k++) {
                SDL_Event motion = Motion(k);
                SDL_PushEvent(&motion);
            }
            g_sent = {Event(SDL_QUIT)};
            window.Wait(g_now + 10, true);
            fprintf(stderr, "the wait returned\n");
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// ... and for the input given back when the phase ends: a key held through it acts after it.
TEST_F(WindowSystemTest, KeyHeldThroughAFloodOfFocusEventsIsGivenBack)
{
    std::vector<SDL_Event> first = {Event(SDL_KEYDOWN, SDLK_1)};
    g_batches.assign({first, Crossings(200), Crossings(200)});
    window.Delay(3000);
    const auto queued = TakeQueue();
    const std::vector<std::pair<int, int>> expected = {{SDL_KEYDOWN, SDLK_1}, {SDL_MOUSEMOTION, 199}};
    EXPECT_EQ(queued, expected) << "the queue holds only the input given back";
}

// Events pushed straight into the queue, past the filter, are taken off it too.
TEST_F(WaitTest, BlockedWaitTakesOffEventsPushedStraightIntoTheQueue)
{
    std::vector<SDL_Event> focus(100, Event(SDL_ACTIVEEVENT)), expose(100, Event(SDL_VIDEOEXPOSE));
    g_batches.assign({focus, expose, focus, {Event(SDL_KEYDOWN, SDLK_1)}});
    window.Delay(3000);
    const std::vector<std::pair<int, int>> expected = {{SDL_KEYDOWN, SDLK_1}};
    EXPECT_EQ(TakeQueue(), expected);
}

// More input than the queue holds (200 keys pressed during one phase): what does not fit
// is kept, and given back, in order, once the queue has room.
TEST_F(WindowSystemTest, InputThatDoesNotFitTheQueueIsGivenBackLater)
{
    std::vector<SDL_Event> presses;
    for (int sym = 100; sym < 300; sym++)
        presses.push_back(Event(SDL_KEYDOWN, sym));
    g_batches.assign({presses});
    window.Delay(300);
    std::vector<int> taken;
    for (int drain = 0; drain < 4; drain++) {
        for (const auto& e : TakeQueue())
            taken.push_back(e.second);
        window.Wait(g_now + 10, true); // the main loop's wait between two drains
    }
    std::vector<int> expected;
    for (int sym = 100; sym < 300; sym++)
        expected.push_back(sym);
    EXPECT_EQ(taken, expected);
}

TEST_F(SDLTest, TestWithoutPauseFillsAndReturns)
{
    SDL_Surface* surface = SDL_CreateRGBSurface(SDL_SWSURFACE, 16, 8, 32, 0xFF0000, 0x00FF00, 0x0000FF, 0);
    ASSERT_NE(surface, nullptr);
    window.Test(surface, 0x1FF, 0x102, 0x303, false); // each component cut to its low 8 bits
    const Uint32 expected = SDL_MapRGB(surface->format, 0xFF, 0x02, 0x03);
    SDL_LockSurface(surface);
    const Uint32* pixels = static_cast<const Uint32*>(surface->pixels);
    int wrong = 0;
    for (int i = 0; i < surface->w * surface->h; i++)
        wrong += (pixels[i] != expected);
    SDL_UnlockSurface(surface);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(g_waits, 0);
    SDL_FreeSurface(surface);
}

TEST_F(SDLTest, TestWithPauseWaitsForAClickOnly)
{
    g_batches.assign({{Event(SDL_KEYDOWN)}, {Event(SDL_MOUSEBUTTONUP)}, {Event(SDL_MOUSEBUTTONDOWN)}});
    window.Test(window.Screen(), 0, 0, 255, true);
    EXPECT_EQ(g_waits, 3);
}

TEST_F(SDLTest, CloseRequestDuringTestEndsTheProcessWithZero)
{
    g_batches.assign({{Event(SDL_KEYDOWN)}, {Event(SDL_QUIT)}});
    EXPECT_EXIT(
        {
            window.Test(window.Screen(), 0, 0, 0, true);
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without a display SDL 2 would fall back to an invisible driver: that counts as SDL failing
// to start, unless the user named a driver.
TEST(SDLDisplayTest, NoDisplayEndsWithStatusOne)
{
    EXPECT_EXIT(
        {
            SDL_Quit();
            unsetenv("SDL_VIDEODRIVER");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            SDL window;
            exit(0);
        },
        ::testing::ExitedWithCode(1), "^Unable to init SDL: no display");
}

TEST(SDLDisplayTest, DisplayThatCannotBeOpenedEndsWithStatusOne)
{
    if (access("/dev/dri", F_OK) == 0)
        GTEST_SKIP() << "a DRM device could give SDL a real console display here";
    EXPECT_EXIT(
        {
            SDL_Quit();
            unsetenv("SDL_VIDEODRIVER");
            unsetenv("WAYLAND_DISPLAY");
            setenv("DISPLAY", ":4093", 1); // no X server there
            SDL window;
            exit(0);
        },
        // SDL versions that never fall back to an invisible driver fail to start by themselves;
        // either way the message names the display it tried.
        ::testing::ExitedWithCode(1),
        "Unable to init SDL: (no display|No available video device) \\(the X display \":4093\" cannot be opened\\)");
}

TEST(SDLDisplayTest, NamedDriverIsHonouredWithoutDisplay)
{
    EXPECT_EXIT(
        {
            SDL_Quit();
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            SDL window;
            fprintf(stderr, "opened %dx%d\n", window.Screen()->w, window.Screen()->h);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "opened 640x480");
}

} // namespace
