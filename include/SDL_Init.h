#ifndef SDL_INIT_H
#define SDL_INIT_H

// The program's one window: starts SDL's video, (re)creates the 32-bit screen surface,
// paces the frames and offers two blocking waits for the user.

#include <SDL.h>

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

    // Shows a frame (SDL_Flip) when more than m_fps ms have passed since the last one.
    bool Flip();
    // Makes the next Flip show a frame.
    void ForceFlip();
    // Blocks until a key press or a mouse-button press (with both flags set); wakes as soon
    // as an event arrives.
    void Pause(bool mouse, bool keyboard);
    // Fills ecran with one colour; with pause, flips and waits for a click.
    void Test(SDL_Surface* ecran, int x, int y, int z, bool pause);

    // The one way the program sleeps. Sleeps until the tick `deadline` (kForever: no
    // deadline) or, with wakeOnEvent, until an event waits in SDL's queue; returns true when
    // it woke for an event. Meanwhile the window keeps answering the window system: events
    // are pumped whenever the connection has something (pings are answered there), a repaint
    // request puts the last frame back on screen, and a close request ends the program
    // (status 0) at once. Input that arrives while a phase is blocked (wakeOnEvent false) is
    // given to the queue when the wait ends, for the drain after the phase: the latest event
    // of each key, button and of the pointer, in order, so that a flood cannot fill the
    // queue and every flag comes out as the whole sequence would set it.
    static constexpr Uint32 kForever = 0xFFFFFFFFu;
    bool Wait(Uint32 deadline, bool wakeOnEvent);
    // Wait for `ms` milliseconds of a blocked phase.
    void Delay(Uint32 ms);

private:
    void Repaint();

    int m_w;
    int m_h;
    bool m_fullscreen;
    std::string m_title;
    SDL_Surface* m_screen;
    int m_tp;
    int m_fps;

    int m_windowSystemFd; // the X server's connection, -1 without one

    // Sources of time and of sleep (SDL_GetTicks; a sleep on the connection until it has
    // something or the timeout, possibly kForever, passes); tests put their own here.
    Uint32 (*m_ticks)(void);
    void (*m_sleep)(int fd, Uint32 timeoutMs);
    friend struct SDLTestHooks;
};

// The program's one window, made by the main program; null until then.
extern SDL* sdl;

// Blocks the calling phase for `ms` milliseconds through the window's Wait, so that the
// window goes on answering; a plain sleep where there is no window.
void BlockFor(Uint32 ms);

// Loaders: the surface belongs to the caller; null (after a message) when the file
// cannot be loaded.
SDL_Surface* ImgLoad(char* file);
SDL_Surface* ImgLoad32(char* file);

#endif
