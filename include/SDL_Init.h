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
    // Blocks until a key press or a mouse-button press (with both flags set).
    void Pause(bool mouse, bool keyboard);
    // Fills ecran with one colour; with pause, flips and waits for a click.
    void Test(SDL_Surface* ecran, int x, int y, int z, bool pause);

private:
    int m_w;
    int m_h;
    bool m_fullscreen;
    std::string m_title;
    SDL_Surface* m_screen;
    int m_tp;
    int m_fps;

    // Sources of time and events (SDL_GetTicks, SDL_WaitEvent); tests put their own here.
    Uint32 (*m_ticks)(void);
    int (*m_waitEvent)(SDL_Event* event);
    friend struct SDLTestHooks;
};

// Loaders: the surface belongs to the caller; null (after a message) when the file
// cannot be loaded.
SDL_Surface* ImgLoad(char* file);
SDL_Surface* ImgLoad32(char* file);

#endif
