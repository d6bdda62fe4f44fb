#ifndef INPUT_H
#define INPUT_H

// Keyboard and mouse state, kept up to date from SDL's event queue. The owner drains the
// queue with UpdateEvents, reads the public fields and clears a key's flag itself once it
// has acted on it.

#include <SDL.h>

#include <cstdlib>

struct Input
{
    SDL_Event event;             // last event taken; meaningful after a drain that took one
    char key[SDLK_LAST];         // 1 while the key with that symbol is down
    int mousex, mousey;          // pointer position from the last motion event
    int mousexrel, mouseyrel;    // relative motion of the last motion event
    char mousebuttons[8];        // 1 while the button with that number is down (wheel: see below)
    char quit;                   // set by a close request, just before the process ends

    // event starts zeroed (SDL_NOEVENT) so that reading it before any event is defined.
    Input() : event(), mousex(0), mousey(0), mousexrel(0), mouseyrel(0), quit(0)
    {
        for (char& k : key)
            k = 0;
        for (char& b : mousebuttons)
            b = 0;
    }

    // Takes every waiting event without blocking. A wheel notch (press then release) reads
    // as pressed until the start of the next drain. A close request ends the process with
    // status 0 after the events before it have been applied.
    void UpdateEvents()
    {
        mousebuttons[SDL_BUTTON_WHEELUP] = 0;
        mousebuttons[SDL_BUTTON_WHEELDOWN] = 0;

        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_KEYDOWN:
                SetKey(event.key.keysym.sym, 1);
                break;
            case SDL_KEYUP:
                SetKey(event.key.keysym.sym, 0);
                break;
            case SDL_MOUSEMOTION:
                mousex = event.motion.x;
                mousey = event.motion.y;
                mousexrel = event.motion.xrel;
                mouseyrel = event.motion.yrel;
                break;
            case SDL_MOUSEBUTTONDOWN:
                SetButton(event.button.button, 1);
                break;
            case SDL_MOUSEBUTTONUP:
                // The wheel's release comes with its press: keep the notch visible.
                if (event.button.button != SDL_BUTTON_WHEELUP && event.button.button != SDL_BUTTON_WHEELDOWN)
                    SetButton(event.button.button, 0);
                break;
            case SDL_QUIT:
                quit = 1;
                exit(0);
            default:
                break;
            }
        }
    }

private:
    // Symbols and button numbers without a slot change nothing.
    void SetKey(int sym, char down)
    {
        if (sym >= 0 && sym < SDLK_LAST)
            key[sym] = down;
    }

    void SetButton(int button, char down)
    {
        if (button >= 0 && button < static_cast<int>(sizeof mousebuttons))
            mousebuttons[button] = down;
    }
};

#endif
