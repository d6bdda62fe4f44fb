// The program: start-up, the main loop and the channel dispatcher.

#include <SDL.h>
#include <SDL_ttf.h>
#include <poll.h>

#include <string>

#include "Input.h"
#include "PrintWindows.h"
#include "SDL_Init.h"
#include "instrument/Fmod.h"
#include "instrument/PianoMid_Instrument.h"
#include "render/melodicRender.h"
#include "render/melodicRender2.h"
#include "render/melodicRender4.h"
#include "render/melodicRender5.h"

// Last: it brings in Xlib, whose macros (None, Bool, Status...) must not reach the headers above.
#include <SDL_syswm.h>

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

// Set when the window system asks for a repaint or the window's state changes; the event
// filter runs as events enter the queue, so none of them is missed by the drain.
volatile bool g_screenDamaged = false;

int WatchScreenDamage(const SDL_Event* event)
{
    if (event->type == SDL_VIDEOEXPOSE || event->type == SDL_ACTIVEEVENT || event->type == SDL_VIDEORESIZE)
        g_screenDamaged = true;
    return 1; // every event stays in the queue
}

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

SDL_Surface* LoadPicture(const char* file)
{
    std::string name(file);
    return ImgLoad(name.data());
}

// The connection to the X server, when the window lives there; -1 otherwise.
int WindowSystemFd()
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWMInfo(&info) <= 0 || info.subsystem != SDL_SYSWM_X11 || info.info.x11.display == nullptr)
        return -1;
    return ConnectionNumber(info.info.x11.display);
}

// Sleeps until an event is waiting, leaving it in the queue. With an X server the thread
// blocks on its connection (SDL's own wait wakes up every 10 ms to look); the pump just
// before has emptied Xlib's buffer into SDL's queue, so nothing can be waiting unseen.
void WaitForEvent(int windowSystemFd)
{
    if (windowSystemFd < 0) {
        if (!SDL_WaitEvent(nullptr))
            SDL_Delay(10);
        return;
    }
    for (;;) {
        SDL_PumpEvents();
        SDL_Event waiting;
        const int nWaiting = SDL_PeepEvents(&waiting, 1, SDL_PEEKEVENT, SDL_ALLEVENTS);
        if (nWaiting > 0)
            return;
        if (nWaiting < 0) { // the queue cannot be read: look again a little later
            SDL_Delay(10);
            return;
        }
        pollfd connection = {windowSystemFd, POLLIN, 0};
        // The timeout only guards against events that do not come through the connection.
        if (poll(&connection, 1, 250) < 0 || (connection.revents & (POLLERR | POLLHUP | POLLNVAL)))
            SDL_Delay(10);
    }
}

// The information panel, shown until the next key press or click. The key's flag is
// cleared once the wait is over, before the panel goes.
void ShowInformationPanel(char& keyFlag)
{
    SDL_Rect rect;
    rect.x = 0;
    rect.y = 0;
    rect.w = 500;
    rect.h = 500;
    PrintWindow* sao = new PrintWindow("Info /!\\", "New Game\nContinue Game\nMagasin\nEditeur\nQuitter ", rect, 250);
    sao->SetShow(true);
    sao->Blit();
    SDL_Flip(sdl->Screen());
    sdl->Pause(true, true);
    keyFlag = 0;
    delete sao;
}

// The piano's whole range as a scale, with freshly loaded samples; the key's flag is
// cleared once the scale has ended.
void PlayTestScale(char& keyFlag)
{
    PianoMid_Instrument* pi = new PianoMid_Instrument();
    pi->test();
    keyFlag = 0;
    delete pi;
}

} // namespace

int SDL_main(int argc, char** argv)
{
    (void)argc;
    (void)argv;

    sdl = new SDL();
    g_fmod = new FMOD(8);
    TTF_Init();
    Input in;

    SDL_Surface* back = LoadPicture("rsrc/img/Background.png");
    SDL_Surface* buttons[4];
    for (int i = 0; i < 4; i++) {
        buttons[i] = LoadPicture(kButtonPictures[i].file);
        if (buttons[i]) { // the clip rectangle holds the picture's place on the window
            buttons[i]->clip_rect.x = kButtonPictures[i].x;
            buttons[i]->clip_rect.y = kButtonPictures[i].y;
        }
    }
    if (back) {
        sdl->SetH(back->h);
        sdl->SetW(back->w);
    }

    bool play = false;
    int channel = 0;

    // Idle passes neither repaint nor spin: a frame is drawn only when it would differ from
    // what is on screen (another button, something drawn over the window, a repaint asked
    // by the window system), and with nothing to do the loop sleeps until the next event.
    SDL_SetEventFilter(WatchScreenDamage);
    const int windowSystemFd = WindowSystemFd();
    int shownButton = -1;     // button picture of the last frame the loop drew
    bool screenDirty = true;  // something else has drawn on the window since that frame
    auto selectedButton = [&]() { return (channel == 0) ? 0 : (play ? 2 : 1); };

    for (;;) {
        // Redraw.
        const int wanted = selectedButton();
        if ((screenDirty || wanted != shownButton) && sdl->Flip()) {
            SDL_Surface* screen = sdl->Screen();
            if (back)
                SDL_BlitSurface(back, nullptr, screen, nullptr);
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
        if (g_screenDamaged) {
            g_screenDamaged = false;
            screenDirty = true;
        }

        // Keys, in this order.
        if (in.key[SDLK_a]) {
            ShowInformationPanel(in.key[SDLK_a]);
            screenDirty = true;
        }
        if (in.key[SDLK_1]) {
            in.key[SDLK_1] = 0;
            channel = 1;
        }
        if (in.key[SDLK_2]) {
            in.key[SDLK_2] = 0;
            channel = 2;
        }
        if (in.key[SDLK_4]) {
            in.key[SDLK_4] = 0;
            channel = 4;
        }
        if (in.key[SDLK_5]) {
            in.key[SDLK_5] = 0;
            channel = 5;
        }
        if (in.key[SDLK_0]) {
            PlayTestScale(in.key[SDLK_0]);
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
        if (screenDirty || selectedButton() != shownButton)
            SDL_Delay(1);
        else
            WaitForEvent(windowSystemFd);
    }
}
