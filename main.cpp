// The program: start-up, the main loop and the channel dispatcher.

#include <SDL.h>
#include <SDL_ttf.h>

#include "Input.h"
#include "PrintWindows.h"
#include "SDL_Init.h"
#include "instrument/Fmod.h"
#include "instrument/PianoMid_Instrument.h"
#include "render/melodicRender.h"
#include "render/melodicRender2.h"
#include "render/melodicRender4.h"
#include "render/melodicRender5.h"

SDL* sdl = nullptr;
int PianoMid_Instrument::m_id = 0;

// Runs the generator of a channel to the end of its melody; channels 2 and 4 run theirs
// twice in a row, each object with its own piano. Other numbers do nothing.
void PlayChannel(int channel)
{
    switch (channel) {
    case 1: {
        MelodicRender* render = new MelodicRender(0, 125, 20);
        delete render;
        break;
    }
    case 2:
        for (int k = 0; k < 2; k++) {
            MelodicRender2* render = new MelodicRender2(0, 0);
            delete render;
        }
        break;
    case 4:
        for (int k = 0; k < 2; k++) {
            MelodicRender4* render = new MelodicRender4();
            delete render;
        }
        break;
    case 5: {
        MelodicRender5* render = new MelodicRender5();
        delete render;
        break;
    }
    default:
        break;
    }
}

int SDL_main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    // TODO: start-up and main loop
    return 0;
}
