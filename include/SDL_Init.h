#ifndef SDL_INIT_H
#define SDL_INIT_H

// The program's one window: starts SDL's video, (re)creates the 32-bit screen surface,
// paces the frames and offers two blocking waits for the user. A connection to the X server
// that is lost, wherever the program is, ends it (status 1, one line on stderr).

#include <SDL.h>

#include <optional>
#include <string>

class SDL
{
public:
    SDL();
    SDL(int w, int h, std::string title, bool fullscreen);

    void Restart();
    SDL_Surface* Screen();
    bool FullScreen();
    int W();
    int H();
    void SetW(int w);
    void SetH(int h);
    void SetFullScreen(bool fullscreen);

    // Shows a frame (SDL_Flip) when more than m_fps ms have passed since the last one, or
    // when ForceFlip asked for one.
    bool Flip();
    // Makes the next Flip show a frame.
    void ForceFlip();
    // Blocks until a key press or a mouse-button press (with both flags set) is the last
    // event of a drain; wakes as soon as an event arrives.
    void Pause(bool mouse, bool keyboard);
    // Fills ecran with one colour; with pause, flips and waits for a click (Pause).
    void Test(SDL_Surface* ecran, int x, int y, int z, bool pause);

    // The one way the program sleeps. Sleeps until the tick `deadline` or, with wakeOnEvent,
    // until an event waits in SDL's queue; returns true when it woke for an event. Ticks are
    // compared by their signed difference, so that a wait across the counter's wrap (every
    // 49.7 days) lasts its length: a deadline lies less than 24.8 days ahead, and one that
    // has passed ends the wait at once.
    // Meanwhile the window keeps answering the window system: events are pumped whenever
    // the connection has something (pings are answered there), a repaint request puts the
    // last frame back on screen, and a close request ends the program (status 0) at once, as
    // does a signal that asks it to end (SIGTERM, SIGINT, SIGHUP: see Process.h).
    // While a phase is blocked (wakeOnEvent false), every event is taken off SDL's queue as
    // it comes, so that the queue (128 events) cannot fill and drop a close request: repaint
    // and focus events only mark the screen damaged, and input is held aside. The input is
    // given back to the queue when the wait ends, for the drain after the phase: the latest
    // event of each key, button and of the pointer, in the order they came in, whatever wait
    // of the phase they came in, so that every flag comes out as the whole sequence would set
    // it. What the queue cannot take then is kept, with the input that follows it, and given
    // back by the next wait.
    bool Wait(Uint32 deadline, bool wakeOnEvent);
    // Sleeps, with no deadline, until an event waits in SDL's queue.
    void WaitForEvent();
    // Waits for `ms` milliseconds of a blocked phase.
    void Delay(Uint32 ms);

private:
    // Wait's work; without a deadline, only an event ends it.
    bool WaitUntil(std::optional<Uint32> deadline, bool wakeOnEvent);
    void Repaint();

    int m_w;
    int m_h;
    bool m_fullscreen;
    std::string m_title;
    SDL_Surface* m_screen;
    Uint32 m_tp;      // tick of the last frame shown
    bool m_flipDue;   // ForceFlip was called since
    int m_fps;

    int m_windowSystemFd; // the X server's connection, -1 without one

    // Sources of time and of sleep (SDL_GetTicks; a sleep on the connection until it has
    // something or the timeout passes, without one until it has something) and what brings
    // the window system's events in (SDL_PumpEvents); tests put their own here.
    Uint32 (*m_ticks)(void);
    void (*m_sleep)(int fd, std::optional<Uint32> timeoutMs);
    void (*m_pump)(void);
    friend struct SDLTestHooks;
};

// The program's one window, made by the main program; null until then.
extern SDL* sdl;

// Blocks the calling phase for `ms` milliseconds through the window's Wait, so that the
// window goes on answering; a plain sleep where there is no window.
void BlockFor(Uint32 ms);

// Loaders: the surface belongs to the caller; null when the file cannot be loaded (named
// on stderr at its first failure only).
SDL_Surface* ImgLoad(char* file);
SDL_Surface* ImgLoad32(char* file);

#endif
