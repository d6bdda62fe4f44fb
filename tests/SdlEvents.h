/*
 * Builds SDL events by value: each function zeroes the whole union, then sets the type and the
 * fields that its kind of event needs. Nothing here touches SDL's queue.
 */
#ifndef TESTS_SDLEVENTS_H
#define TESTS_SDLEVENTS_H

// SDL events as the window system would queue them, for tests that push them into SDL's queue.

#include <SDL.h>

#include <cstring>

inline SDL_Event KeyEvent(Uint8 type, int sym)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.key.type = type;
    // The state follows from the type, so the two agree: a type other than SDL_KEYDOWN counts as
    // released.
    e.key.state = (type == SDL_KEYDOWN) ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = static_cast<SDLKey>(sym);
    return e;
}

inline SDL_Event ButtonEvent(Uint8 type, int button, int x = 7, int y = 9)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.button.type = type;
    e.button.button = static_cast<Uint8>(button);
    e.button.state = (type == SDL_MOUSEBUTTONDOWN) ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = static_cast<Uint16>(x);
    e.button.y = static_cast<Uint16>(y);
    return e;
}

inline SDL_Event MotionEvent(int x, int y, int xrel, int yrel)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.type = SDL_MOUSEMOTION;
    e.motion.x = static_cast<Uint16>(x);
    e.motion.y = static_cast<Uint16>(y);
    // Movements are signed, so -3 stays -3, whereas a position of -1 would wrap to 65535.
    e.motion.xrel = static_cast<Sint16>(xrel);
    e.motion.yrel = static_cast<Sint16>(yrel);
    return e;
}

inline SDL_Event QuitEvent()
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_QUIT;
    return e;
}

#endif
