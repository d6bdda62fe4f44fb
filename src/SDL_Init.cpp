// The window class and the picture loaders.

#include "SDL_Init.h"

#include <SDL_image.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DisplayCheck.h"
#include "DisplayLoss.h"
#include "EventFilter.h"
#include "ExitSequence.h"
#include "Input.h"
#include "Process.h"
#include "Reported.h"
#include "Resources.h"

// Last: it brings in Xlib, whose macros (None, Bool, Status...) must not reach the code above.
#include <SDL_syswm.h>

namespace {

// The connection to the X server, when the window lives there; -1 otherwise.
int WindowSystemFd()
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWMInfo(&info) <= 0 || info.subsystem != SDL_SYSWM_X11 || info.info.x11.display == nullptr)
        return -1;
    return ConnectionNumber(info.info.x11.display);
}

// Sleeps until the connection has something to read, a signal asks the program to end, or
// the timeout passes (no timeout: until one of the first two); a timeout is less than 2^31 ms.
// SDL's own wait would wake every 10 ms to look; without a connection there is nothing to
// block on, and the caller looks again every 10 ms; so it does after 10 ms when the
// connection is gone (the next pump finds that out: DisplayLoss.h).
void SleepOnConnection(int fd, std::optional<Uint32> timeoutMs)
{
    if (fd >= 0) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {EndRequestFd(), POLLIN, 0}}; // poll skips fd -1
        const int ready = poll(watched, 2, timeoutMs ? static_cast<int>(*timeoutMs) : -1);
        if (ready >= 0 ? !(watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) : errno == EINTR)
            return;
    }
    SDL_Delay(std::min<Uint32>(timeoutMs.value_or(10), 10));
}

// The window shows one software surface. Beneath SDL 1.2, SDL 2 would present it through
// OpenGL, which on a machine without a GPU loads Mesa's software rasterizer (LLVM, about
// 60 MB) and slows start-up and exit; its plain X11 framebuffer shows the same pixels. A
// choice the user made in the environment is kept.
void PreferPlainFramebuffer()
{
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
}

// The desktop matches the window to its desktop entry by its class (StartupWMClass) and
// shows the entry's name and icon in its dock and switcher; the window carries the icon
// too. A class the user set in the environment is kept.
void NameWindowClass()
{
    setenv("SDL_VIDEO_X11_WMCLASS", "tonarelle", 0);
}

// Before the video mode is set: the window takes the icon when it is made.
void SetWindowIcon()
{
    std::string file = ResourcePath("rsrc/img/Icone.png");
    const std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> icon(ImgLoad(file.data()), SDL_FreeSurface);
    if (icon)
        SDL_WM_SetIcon(icon.get(), nullptr);
    else
        fputs("\n", stderr); // the loader's message leaves its line open; the icon loads once
}

} // namespace

SDL::SDL() : SDL(640, 480, "SDL window", false)
{
}

SDL::SDL(int w, int h, std::string title, bool fullscreen)
    : m_w(w), m_h(h), m_fullscreen(fullscreen), m_title(title), m_screen(nullptr), m_tp(0), m_flipDue(true),
      m_fps(30),
      m_windowSystemFd(-1), m_ticks(SDL_GetTicks), m_sleep(SleepOnConnection), m_pump(SDL_PumpEvents)
{
    if (const char* reason = NoDisplayNamed()) {
        fprintf(stderr, "Unable to init SDL: %s\n", reason);
        exit(1);
    }
    PreferPlainFramebuffer();
    NameWindowClass();
    EndOnXConnectionLoss();
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        fprintf(stderr, "Unable to init SDL: %s\n", InitFailure().c_str());
        exit(1);
    }
    if (const std::string reason = NoDisplayOpened(); !reason.empty()) {
        fprintf(stderr, "Unable to init SDL: %s\n", reason.c_str());
        SDL_Quit();
        exit(1);
    }
    SDL_WM_SetCaption(m_title.c_str(), nullptr);
    SetWindowIcon();
    OnExitQuitSDL();
    Restart();
    m_windowSystemFd = WindowSystemFd();
    StartEventFilter(); // the window's events start afresh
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
    if (!m_flipDue && now - m_tp <= static_cast<Uint32>(m_fps))
        return false;
    m_flipDue = false;
    m_tp = now;
    SDL_Flip(m_screen);
    return true;
}

void SDL::ForceFlip()
{
    m_flipDue = true;
}

void SDL::Pause(bool mouse, bool keyboard)
{
    if (!mouse && !keyboard)
        return; // nothing could end the wait but a close request

    Input in;
    for (;;) {
        WaitForEvent();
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
    SDL_Flip(ecran);
    Pause(true, false);
}

bool SDL::Wait(Uint32 deadline, bool wakeOnEvent)
{
    return WaitUntil(deadline, wakeOnEvent);
}

void SDL::WaitForEvent()
{
    WaitUntil(std::nullopt, true);
}

void SDL::Delay(Uint32 ms)
{
    WaitUntil(m_ticks() + ms, false);
}

bool SDL::WaitUntil(std::optional<Uint32> deadline, bool wakeOnEvent)
{
    const bool blocked = !wakeOnEvent;
    if (blocked)
        BeginBlockedPhase(); // before anything newer is pumped in: what the queue holds came first
    for (;;) {
        if (blocked)
            TakeQueuedEvents(); // pushed into the queue past the filter meanwhile
        else
            GiveInputBack(); // what did not fit when a blocked phase ended
        m_pump();
        if (CloseRequested() || EndRequested())
            EndOnCloseRequest(); // the audio system fades out at exit
        if (TakeScreenDamage()) {
            Repaint();
            continue; // drawing talks to the X server, which may have queued more events
        }
        if (wakeOnEvent) {
            SDL_Event waiting;
            if (SDL_PeepEvents(&waiting, 1, SDL_PEEKEVENT, SDL_ALLEVENTS) > 0)
                return true;
        }
        std::optional<Uint32> timeout;
        if (deadline) {
            const Sint32 left = static_cast<Sint32>(*deadline - m_ticks());
            if (left <= 0) {
                if (blocked)
                    EndBlockedPhase();
                return false;
            }
            timeout = static_cast<Uint32>(left);
        }
        // Nothing talks to the X server between the pump above and this sleep, so nothing
        // can be waiting unseen in Xlib's buffer while the thread sleeps.
        m_sleep(m_windowSystemFd, timeout);
    }
}

// The screen surface still holds the last frame drawn: showing it again draws nothing new.
void SDL::Repaint()
{
    if (m_screen != nullptr)
        SDL_Flip(m_screen);
}

void BlockFor(Uint32 ms)
{
    if (sdl != nullptr)
        sdl->Delay(ms);
    else
        SDL_Delay(ms);
}

// A picture that fails is named at its first failure only, as every file of the program is.
SDL_Surface* ImgLoad(char* file)
{
    SDL_Surface* picture = IMG_Load(file);
    if (picture == nullptr && FirstReportOf(file))
        fprintf(stderr, "\nImpossible de charger '%s' ", file);
    return picture;
}

SDL_Surface* ImgLoad32(char* file)
{
    SDL_Surface* picture = IMG_Load(file);
    if (picture == nullptr) {
        if (FirstReportOf(file))
            fprintf(stderr, "\nImpossible de charger '%s' ", file);
        return nullptr;
    }
    SDL_Surface* converted = SDL_DisplayFormat(picture);
    if (converted == nullptr) {
        if (FirstReportOf(file))
            fprintf(stderr, "\nImpossible de chnager le format de '%s' ", file);
        return picture;
    }
    SDL_FreeSurface(picture);
    return converted;
}
