#ifndef INPUT_H
#define INPUT_H
#include <SDL.h>
// TODO
struct Input
{
    SDL_Event event;
    char key[SDLK_LAST];
    int mousex, mousey, mousexrel, mouseyrel;
    char mousebuttons[8];
    char quit;
    Input() {}
    void UpdateEvents() {}
};
#endif
