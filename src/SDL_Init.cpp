// The window class and the picture loaders.

#include "SDL_Init.h"

#include <SDL_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Input.h"

#if defined(__SANITIZE_ADDRESS__)
#define TONARELLE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONARELLE_LEAK_CHECK 1
#endif
#endif
#ifdef TONARELLE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#ifdef TONARELLE_LEAK_CHECK
// Under LeakSanitizer, leaks are looked for before SDL shuts down: SDL_Quit unloads SDL 2
// and its GL driver, after which a leak of theirs can no longer be traced to its library
// and the suppressions of system libraries no longer match it.
void CheckLeaksWhileSDLIsLoaded()
{
    __lsan_do_leak_check();
}
#endif

bool IsSet(const char* value)
{
    return value != nullptr && value[0] != '\0';
}

bool UserChoseVideoDriver()
{
    return IsSet(getenv("SDL_VIDEODRIVER"));
}

// Beneath SDL 1.2, SDL 2 quietly falls back to an invisible offscreen driver when no display
// can be opened, and the program would run where nobody can see or close it. Unless the user
// named a video driver, that counts as SDL failing to start. These return the reason, or null.
const char* NoDisplayNamed()
{
    if (UserChoseVideoDriver() || IsSet(getenv("DISPLAY")) || IsSet(getenv("WAYLAND_DISPLAY")))
        return nullptr;
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

const char* NoDisplayOpened()
{
    if (UserChoseVideoDriver())
        return nullptr;
    char name[32];
    if (SDL_VideoDriverName(name, sizeof name) == nullptr)
        return "no display (no video driver started)";
    if (strcmp(name, "offscreen") == 0 || strcmp(name, "dummy") == 0)
        return "no display (the display cannot be opened)";
    return nullptr;
}

} // namespace

SDL::SDL() : SDL(640, 480, "SDL window", false)
{
}

SDL::SDL(int w, int h, std::string title, bool fullscreen)
    : m_w(w), m_h(h), m_fullscreen(fullscreen), m_title(title), m_screen(nullptr), m_tp(0), m_fps(30),
      m_ticks(SDL_GetTicks), m_waitEvent(SDL_WaitEvent)
{
    if (const char* reason = NoDisplayNamed()) {
        fprintf(stderr, "Unable to init SDL: %s\n", reason);
        exit(1);
    }
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        fprintf(stderr, "Unable to init SDL: %s\n", SDL_GetError());
        exit(1);
    }
    if (const char* reason = NoDisplayOpened()) {
        fprintf(stderr, "Unable to init SDL: %s\n", reason);
        SDL_Quit();
        exit(1);
    }
    SDL_WM_SetCaption(m_title.c_str(), nullptr);
    atexit(SDL_Quit);
#ifdef TONARELLE_LEAK_CHECK
    atexit(CheckLeaksWhileSDLIsLoaded); // runs before SDL_Quit
#endif
    Restart();
}

void SDL::Restart()
{
    Uint32 flags = SDL_HWSURFACE | SDL_DOUBLEBUF;
    if (m_fullscreen)
        flags |= SDL_FULLSCREEN;
    m_screen = SDL_SetVideoMode(m_w, m_h, 32, flags);
    if (m_screen == nullptr) {
        fprintf(stderr, "Unable to set %dx%d video: %s\n", m_w, m_h, SDL_GetError());
        exit(1);
    }
}

SDL_Surface* SDL::Screen()
{
    return m_screen;
}

bool SDL::FullScreen()
{
    return m_fullscreen;
}

int SDL::W()
{
    return m_w;
}

int SDL::H()
{
    return m_h;
}

void SDL::SetW(int w)
{
    m_w = w;
    Restart();
}

void SDL::SetH(int h)
{
    m_h = h;
    Restart();
}

void SDL::SetFullScreen(bool fullscreen)
{
    m_fullscreen = fullscreen;
    Restart();
}

bool SDL::Flip()
{
    const Uint32 now = m_ticks();
    const Uint32 elapsed = now - static_cast<Uint32>(m_tp);
    if (elapsed <= static_cast<Uint32>(m_fps))
        return false;
    m_tp = static_cast<int>(now);
    SDL_Flip(m_screen);
    return true;
}

void SDL::ForceFlip()
{
    m_tp = 0;
}

void SDL::Pause(bool mouse, bool keyboard)
{
    if (!mouse && !keyboard)
        return; // nothing could end the wait but a close request

    Input in;
    for (;;) {
        // Sleeps until an event is waiting, and leaves it in the queue for the drain.
        if (!m_waitEvent(nullptr))
            SDL_Delay(10);
        in.event.type = SDL_NOEVENT;
        in.UpdateEvents();
        const Uint8 last = in.event.type;
        if ((keyboard && last == SDL_KEYDOWN) || (mouse && last == SDL_MOUSEBUTTONDOWN))
            return;
    }
}

void SDL::Test(SDL_Surface* ecran, int x, int y, int z, bool pause)
{
    const Uint32 colour = SDL_MapRGB(ecran->format, static_cast<Uint8>(x & 0xFF), static_cast<Uint8>(y & 0xFF),
                                     static_cast<Uint8>(z & 0xFF));
    SDL_FillRect(ecran, nullptr, colour);
    if (!pause)
        return;

    SDL_Event event;
    for (;;) {
        SDL_Flip(ecran);
        if (!m_waitEvent(&event)) {
            SDL_Delay(10);
            continue;
        }
        if (event.type == SDL_MOUSEBUTTONDOWN)
            return;
        if (event.type == SDL_QUIT)
            exit(0);
    }
}

SDL_Surface* ImgLoad(char* file)
{
    SDL_Surface* picture = IMG_Load(file);
    if (picture == nullptr)
        fprintf(stderr, "\nImpossible de charger '%s' ", file);
    return picture;
}

SDL_Surface* ImgLoad32(char* file)
{
    SDL_Surface* picture = IMG_Load(file);
    if (picture == nullptr) {
        fprintf(stderr, "\nImpossible de charger '%s' ", file);
        return nullptr;
    }
    SDL_Surface* converted = SDL_DisplayFormat(picture);
    if (converted == nullptr) {
        fprintf(stderr, "\nImpossible de chnager le format de '%s' ", file);
        return picture;
    }
    SDL_FreeSurface(picture);
    return converted;
}
