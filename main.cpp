// The program: start-up, the main loop and the channel dispatcher.

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdio>
#include <string>

#include "ExitSequence.h"
#include "Input.h"
#include "PrintWindows.h"
#include "Process.h"
#include "Resources.h"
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

namespace {

// The button pictures, in loading order, with their place on the window.
struct ButtonPicture
{
    const char* file;
    Sint16 x, y;
};
const ButtonPicture kButtonPictures[4] = {
    {"rsrc/img/gui/Bouton.png", 50, 100},       // no channel chosen
    {"rsrc/img/gui/Bouton_pause.png", 50, 100}, // channel chosen, not playing
    {"rsrc/img/gui/Bouton_play.png", 50, 100},  // playing
    {"rsrc/img/gui/BoutonColore.png", 150, 100}, // placed, never drawn
};

// The number keys that choose a channel, in the order they are looked at: of two taken in
// one drain, the later one wins. The keypad's digits do what the top row's do (SDL gives
// them their own symbols, NumLock on or off).
struct ChannelKey
{
    SDLKey key;
    int channel;
};
const ChannelKey kChannelKeys[] = {{SDLK_1, 1}, {SDLK_KP1, 1}, {SDLK_2, 2}, {SDLK_KP2, 2},
                                   {SDLK_4, 4}, {SDLK_KP4, 4}, {SDLK_5, 5}, {SDLK_KP5, 5}};
// The keys that play the test scale.
const SDLKey kScaleKeys[] = {SDLK_0, SDLK_KP0};

bool AnyScaleKey(const Input& in)
{
    for (SDLKey key : kScaleKeys)
        if (in.key[key])
            return true;
    return false;
}

// Puts the background back on the screen where a button picture lies. Drawing the whole
// background again (800 x 600, converted from 24 bits) takes about half a millisecond, and
// the frame that shows the play button lies between the space key and the first note.
void RestoreBackground(SDL_Surface* back, SDL_Surface* screen, SDL_Surface* button)
{
    if (button == nullptr)
        return;
    SDL_Rect area = button->clip_rect; // its place and, once drawn, its size
    area.w = static_cast<Uint16>(button->w);
    area.h = static_cast<Uint16>(button->h);
    SDL_Rect to = area; // the blit may write the clipped size into its destination
    SDL_BlitSurface(back, &area, screen, &to);
}

SDL_Surface* LoadPicture(const char* file)
{
    std::string name = ResourcePath(file);
    return ImgLoad(name.data());
}

// At exit, whatever still sounds fades out with the engine's short fade instead of being cut
// (a close request may come in the middle of a melody). Nothing is freed: the process ends.
void CloseAudioAtExit()
{
    g_fmod->Close();
}

// The piano's whole range as a scale, with freshly loaded samples; the keys' flags are
// cleared once the scale has ended (both keys pressed at once play it once).
void PlayTestScale(Input& in)
{
    PianoMid_Instrument* pi = new PianoMid_Instrument();
    pi->test();
    for (SDLKey key : kScaleKeys)
        in.key[key] = 0;
    delete pi;
}

} // namespace

int SDL_main(int argc, char** argv)
{
    (void)argc;
    (void)argv;

    SetUpProcess(); // before anything opens a file or a connection, and before SDL starts
    sdl = new SDL();
    g_fmod = new FMOD(8);
    OnExitCloseAudio(CloseAudioAtExit);
    PianoMid_Instrument::Prefetch(); // the first melody then starts as fast as the next
    TTF_Init();
    Input in;

    SDL_Surface* back = LoadPicture("rsrc/img/Background.png");
    bool allLoaded = back != nullptr;
    SDL_Surface* buttons[4];
    for (int i = 0; i < 4; i++) {
        buttons[i] = LoadPicture(kButtonPictures[i].file);
        if (buttons[i]) { // the clip rectangle holds the picture's place on the window
            buttons[i]->clip_rect.x = kButtonPictures[i].x;
            buttons[i]->clip_rect.y = kButtonPictures[i].y;
        }
        allLoaded = allLoaded && buttons[i] != nullptr;
    }
    if (!allLoaded)
        fputs("\n", stderr); // the loader's message leaves its line open
    if (back) {
        sdl->SetH(back->h);
        sdl->SetW(back->w);
    }

    bool play = false;
    int channel = 0;

    // Idle passes neither redraw nor spin: a frame is drawn only when it would differ from
    // what is on screen (another button, or something drawn over the window), and with
    // nothing to do the loop sleeps until the next event. Repaints asked by the window
    // system are the window's own business (SDL::Wait).
    int shownButton = -1;     // button picture of the last frame the loop drew
    bool screenDirty = true;  // something else has drawn on the window since that frame
    auto selectedButton = [&]() { return (channel == 0) ? 0 : (play ? 2 : 1); };

    for (;;) {
        // Redraw.
        const int wanted = selectedButton();
        if ((screenDirty || wanted != shownButton) && sdl->Flip()) {
            SDL_Surface* screen = sdl->Screen();
            if (back) {
                if (screenDirty) {
                    SDL_BlitSurface(back, nullptr, screen, nullptr);
                } else {
                    // The screen still holds the last frame: only the buttons' places differ.
                    RestoreBackground(back, screen, buttons[shownButton]);
                    RestoreBackground(back, screen, buttons[wanted]);
                }
            }
            if (buttons[wanted])
                SDL_BlitSurface(buttons[wanted], nullptr, screen, &buttons[wanted]->clip_rect);
            SDL_Flip(screen);
            shownButton = wanted;
            screenDirty = false;
        }

        // Play.
        if (play && channel != 0) {
            PlayChannel(channel);
            play = false;
            screenDirty = true; // a generator may have drawn its panel over the window
        }

        // Input.
        in.UpdateEvents();
        if (in.key[SDLK_SPACE] || AnyScaleKey(in))
            g_fmod->Wake(); // the output, if it rests, opens while the piano is made

        // Keys, in this order.
        if (in.key[SDLK_a]) {
            ShowInformationPanel(in.key[SDLK_a]);
            screenDirty = true;
        }
        for (const ChannelKey& choice : kChannelKeys)
            if (in.key[choice.key]) {
                in.key[choice.key] = 0;
                channel = choice.channel;
            }
        if (AnyScaleKey(in)) {
            PlayTestScale(in);
            screenDirty = true;
        }
        if (in.key[SDLK_SPACE]) {
            sdl->ForceFlip();
            in.key[SDLK_SPACE] = 0;
            play = true;
        }

        // Wait: not before a melody, a little for a frame due within 31 ms, else for an event.
        if (play && channel != 0)
            continue;
        const bool frameDue = screenDirty || selectedButton() != shownButton;
        if (frameDue)
            sdl->Wait(SDL_GetTicks() + 1, true);
        else
            sdl->WaitForEvent();
    }
}
