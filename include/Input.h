#ifndef INPUT_H
#define INPUT_H

// Keyboard and mouse state, kept up to date from SDL's event queue. The owner drains the
// queue with UpdateEvents, reads the public fields and clears a key's flag itself once it
// has acted on it.

#include <SDL.h>

#include <cstdlib>

#include "DisplayLoss.h"
#include "Process.h"

// The one way a close request ends the program, wherever it is seen (a drain of the queue
// here, the window's wait in src/SDL_Init.cpp, which also takes a signal that asks the
// program to end as one): at once, with status 0. The exit sequence (ExitSequence.h) fades
// the sound out and closes SDL; should it hang, the exit deadline ends the process. It is
// called after SDL's pump has returned, never from inside it (SDL's event filter): the exit
// then runs outside SDL's locks.
[[noreturn]] inline void EndOnCloseRequest()
{
    EndIfCompositorLost();
    ArmExitDeadline();
    exit(0);
}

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

    // SDL 1.2's event queue holds this many events; what arrives while it is full is
    // dropped (SDL_MAXEVENTS, the same in sdl12-compat).
    static constexpr int kQueueCapacity = 128;

    // Takes every waiting event without blocking. A wheel notch (press then release) reads
    // as pressed until the start of the next drain. A close request ends the process with
    // status 0 after the events before it have been applied.
    void UpdateEvents()
    {
        mousebuttons[SDL_BUTTON_WHEELUP] = 0;
        mousebuttons[SDL_BUTTON_WHEELDOWN] = 0;

        int taken = 0;
        while (SDL_PollEvent(&event)) {
            ++taken;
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
                EndOnCloseRequest();
            default:
                break;
            }
        }
        if (taken >= kQueueCapacity)
            SyncWithDevices();
    }

private:
    // A drain that filled the queue may have lost the newest events, among them the last
    // release of a key (a flood of input while the loop was blocked). A flag that is set
    // is then checked against the device's actual state, which SDL keeps up to date whatever
    // the queue drops: a key released meanwhile reads 0. A flag may only fall here, never
    // rise: a key that its owner has acted on and cleared, but that is still held, must not
    // act a second time.
    void SyncWithDevices()
    {
        int nKeys = 0;
        const Uint8* keys = SDL_GetKeyState(&nKeys);
        if (keys != nullptr)
            for (int sym = 0; sym < SDLK_LAST; sym++)
                if (sym >= nKeys || !keys[sym])
                    key[sym] = 0;
        const Uint8 buttons = SDL_GetMouseState(nullptr, nullptr);
        for (int b : {SDL_BUTTON_LEFT, SDL_BUTTON_MIDDLE, SDL_BUTTON_RIGHT})
            if (!(buttons & SDL_BUTTON(b)))
                mousebuttons[b] = 0;
    }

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
