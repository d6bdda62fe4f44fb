// The window class and the picture loaders.

#include "SDL_Init.h"

#include <SDL_image.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Input.h"
#include "Process.h"
#include "Reported.h"
#include "Resources.h"

// Last: it brings in Xlib, whose macros (None, Bool, Status...) must not reach the code above.
#include <SDL_syswm.h>

#include "LeakCheck.h"
#ifdef TONARELLE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Set once the connection to the X server is found lost (EndOnDisplayLost).
std::atomic<bool> g_displayLost{false};
// SDL_Quit is under way, at exit.
std::atomic<bool> g_quittingSDL{false};

#ifdef TONARELLE_LEAK_CHECK
// Under LeakSanitizer, leaks are looked for before SDL shuts down: SDL_Quit unloads SDL 2
// and its GL driver, after which a leak of theirs can no longer be traced to its library
// and the suppressions of system libraries no longer match it. Not once the display is
// lost: the process then ends without SDL's shut-down, and at once (QuitSDLAtExit).
void CheckLeaksWhileSDLIsLoaded()
{
    if (!g_displayLost)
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

// The displays the environment names, as a reason's end: `the X display ":59" cannot be
// opened`, or neither of two; empty when it names none.
std::string DisplaysNotOpened()
{
    std::vector<std::string> named;
    if (IsSet(getenv("DISPLAY")))
        named.push_back(std::string("the X display \"") + getenv("DISPLAY") + "\"");
    if (IsSet(getenv("WAYLAND_DISPLAY")))
        named.push_back(std::string("the Wayland display \"") + getenv("WAYLAND_DISPLAY") + "\"");
    if (named.empty())
        return "";
    if (named.size() == 1)
        return named[0] + " cannot be opened";
    return "neither " + named[0] + " nor " + named[1] + " can be opened";
}

std::string NoDisplayOpened()
{
    if (UserChoseVideoDriver())
        return "";
    char name[32];
    if (SDL_VideoDriverName(name, sizeof name) == nullptr)
        return "no display (no video driver started)";
    if (strcmp(name, "offscreen") == 0 || strcmp(name, "dummy") == 0)
        return "no display (" + DisplaysNotOpened() + ")";
    return "";
}

// SDL's reason for failing to start, with the displays it was to open.
std::string InitFailure()
{
    const std::string displays = DisplaysNotOpened();
    return displays.empty() ? SDL_GetError() : std::string(SDL_GetError()) + " (" + displays + ")";
}

// The window's connection to the display is lost (`connection` names it: `the X server ":0"`).
// The program ends here through its own exit handlers (the sound fades out, the audio trace
// is written), without SDL's shut-down (QuitSDLAtExit), and within a second whatever hangs.
[[noreturn]] void EndOnLostConnection(const std::string& connection)
{
    const bool again = g_displayLost.exchange(true); // something at exit talked to it again
    ArmExitDeadline();
    if (!again)
        fprintf(stderr, "Display lost: the connection to %s is closed\n", connection.c_str());
    if (again || g_quittingSDL) { // the exit is under way already
        FlushConsole();
        _exit(1);
    }
    exit(1);
}

// SDL 2's window information (SDL_SysWMinfo), as far as it is read here.
struct Sdl2WindowInfo
{
    Uint8 major, minor, patch;
    int subsystem;
    union {
        void* display; // Wayland's: its first field
        Uint8 dummy[64];
    } info;
};
constexpr int kSdl2SysWmWayland = 6;

// Under SDL_VIDEODRIVER=wayland, SDL 2 (beneath SDL 1.2) turns a compositor that went away
// into a close request. The Wayland library knows: its connection then holds an error. Both
// libraries are the ones SDL already loaded.
bool WaylandConnectionFailed()
{
    char driver[32];
    if (SDL_VideoDriverName(driver, sizeof driver) == nullptr || strcmp(driver, "wayland") != 0)
        return false;
    void* sdl2 = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    void* wayland = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
    bool failed = false;
    if (sdl2 != nullptr && wayland != nullptr) {
        auto windowFromId = reinterpret_cast<void* (*)(Uint32)>(dlsym(sdl2, "SDL_GetWindowFromID"));
        auto windowInfo = reinterpret_cast<int (*)(void*, Sdl2WindowInfo*)>(dlsym(sdl2, "SDL_GetWindowWMInfo"));
        auto version = reinterpret_cast<void (*)(Sdl2WindowInfo*)>(dlsym(sdl2, "SDL_GetVersion"));
        auto error = reinterpret_cast<int (*)(void*)>(dlsym(wayland, "wl_display_get_error"));
        // sdl12-compat's one window has one of the first few ids.
        for (Uint32 id = 1; id <= 8 && windowFromId && windowInfo && version && error; id++) {
            void* window = windowFromId(id);
            Sdl2WindowInfo info = {};
            version(&info); // fills the version, the struct's first field
            if (window != nullptr && windowInfo(window, &info) && info.subsystem == kSdl2SysWmWayland &&
                info.info.display != nullptr) {
                failed = error(info.info.display) != 0;
                break;
            }
        }
    }
    for (void* library : {sdl2, wayland})
        if (library != nullptr)
            dlclose(library);
    return failed;
}

[[noreturn]] void EndOnWaylandLost()
{
    const char* name = getenv("WAYLAND_DISPLAY");
    EndOnLostConnection(std::string("the Wayland compositor \"") + (IsSet(name) ? name : "wayland-0") + "\"");
}

// Set when the window system asks for a repaint or the window's state changes. The filter
// runs as events enter the queue, so a repaint is never missed, whoever drains the queue.
std::atomic<bool> g_screenDamaged{false};

// Set when the window system asks the program to close, also when the request found SDL's
// queue full: the next wait ends the program.
std::atomic<bool> g_closeRequested{false};

// A blocked wait is under way: every event is taken off SDL's queue as it comes.
bool g_blocked = false;

// Input held aside from SDL's small queue (it holds 128 events and drops the rest: a flood
// would push out the last press) while a phase is blocked, and given back when its wait
// ends. Only the latest event of each key, of each button and of the pointer is kept, in
// the order of arrival: the drain after the phase sets every flag exactly as the whole
// sequence would have. What the queue cannot take when it is given back stays here, and
// input that comes after it joins it here, until a wait gives it back.
std::vector<SDL_Event> g_heldInput;

bool IsInput(Uint8 type)
{
    return type == SDL_KEYDOWN || type == SDL_KEYUP || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP ||
           type == SDL_MOUSEMOTION;
}

// Events that set the same flag (or the pointer's position): a later one decides it.
bool SameTarget(const SDL_Event& a, const SDL_Event& b)
{
    const bool keyA = a.type == SDL_KEYDOWN || a.type == SDL_KEYUP;
    const bool keyB = b.type == SDL_KEYDOWN || b.type == SDL_KEYUP;
    if (keyA || keyB)
        return keyA && keyB && a.key.keysym.sym == b.key.keysym.sym;
    if (a.type == SDL_MOUSEMOTION || b.type == SDL_MOUSEMOTION)
        return a.type == b.type;
    return a.button.button == b.button.button;
}

void HoldAside(const SDL_Event& event)
{
    // A wheel notch's release changes no flag; its press must stay.
    const bool wheel = event.button.button == SDL_BUTTON_WHEELUP || event.button.button == SDL_BUTTON_WHEELDOWN;
    if (event.type == SDL_MOUSEBUTTONUP && wheel)
        return;
    g_heldInput.erase(std::remove_if(g_heldInput.begin(), g_heldInput.end(),
                                     [&](const SDL_Event& held) { return SameTarget(held, event); }),
                      g_heldInput.end());
    g_heldInput.push_back(event);
}

// Deals with an event that enters SDL's queue, or is in it: gives true when it is taken
// here, and must not be (or stay) queued.
//  - Repaint and focus events only mark the screen damaged: nothing reads them from the
//    queue, and a few hundred of them (a pointer crossing the window, another window dragged
//    over it) would fill it.
//  - A close request is noted; outside a blocked phase it is queued too, for the drain.
//  - Input is held aside while a phase is blocked, and after it while held input waits to be
//    given back (so that it keeps its order).
//  - The program uses no other event: a blocked phase drops them.
bool TakeEvent(const SDL_Event& event)
{
    switch (event.type) {
    case SDL_VIDEOEXPOSE:
    case SDL_ACTIVEEVENT:
    case SDL_VIDEORESIZE:
        g_screenDamaged = true;
        return true;
    case SDL_QUIT: // acted on once the pump has returned (EndOnCloseRequest)
        g_closeRequested = true;
        return g_blocked;
    default:
        break;
    }
    if (IsInput(event.type) && (g_blocked || !g_heldInput.empty())) {
        HoldAside(event);
        return true;
    }
    return g_blocked;
}

int FilterEvent(const SDL_Event* event)
{
    return TakeEvent(*event) ? 0 : 1;
}

// Takes every event off the queue (TakeEvent), during a blocked wait: what was given back
// or queued before it, and what was pushed into the queue without passing the filter. At
// the start of the wait the queue's input came before any input still held (what did not
// fit when the last wait gave it back, and what came after), and goes before it.
void TakeQueuedEvents(bool olderThanHeld)
{
    std::vector<SDL_Event> newer;
    if (olderThanHeld)
        newer.swap(g_heldInput);
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0)
        TakeEvent(event);
    for (const SDL_Event& held : newer)
        HoldAside(held);
}

// Gives the held input back to the queue, in order, as far as the queue takes it; the rest
// stays held for the next wait.
void GiveInputBack()
{
    size_t given = 0;
    while (given < g_heldInput.size() && SDL_PushEvent(&g_heldInput[given]) == 0)
        given++;
    g_heldInput.erase(g_heldInput.begin(), g_heldInput.begin() + static_cast<std::ptrdiff_t>(given));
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

// Sleeps until the connection has something to read, a signal asks the program to end, or
// the timeout passes (no timeout: until one of the first two); a timeout is less than 2^31 ms.
// SDL's own wait would wake every 10 ms to look; without a connection there is nothing to
// block on, and the caller looks again every 10 ms; so it does after 10 ms when the
// connection is gone (the next pump finds that out: EndOnDisplayLost).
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

// Called by Xlib, on the thread that found the connection to the X server lost (the window
// killed, the server ended), in place of its own handler, which prints its own message and
// calls exit(1): SDL_Quit, registered with atexit, would then wait forever for an answer on
// the dead connection. Xlib ends the process itself if this returns.
int EndOnDisplayLost(Display* display)
{
    const char* name = display ? DisplayString(display) : nullptr;
    EndOnLostConnection(std::string("the X server \"") + (name ? name : "") + "\"");
}

// SDL's shut-down at exit. Once the display is lost, SDL_Quit would wait forever on the
// dead connection, and so might what runs after it (the libraries' own exit handlers): the
// process ends here instead, the program's own exit handlers done (registered after this
// one, they ran before it). What is still buffered in the C library's streams is written
// first, as exit() would (the console's, and a file written through them: SDL's disk audio
// driver's recording, whose device the audio engine may have left closing), and the console
// is given its time to take it.
void QuitSDLAtExit()
{
    if (g_displayLost) {
        FlushConsole();
        _exit(1);
    }
    g_quittingSDL = true;
    SDL_Quit();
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

void EndIfCompositorLost()
{
    if (WaylandConnectionFailed())
        EndOnWaylandLost();
}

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
    XSetIOErrorHandler(EndOnDisplayLost); // for the whole process: Xlib has one, SDL keeps it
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
    atexit(QuitSDLAtExit);
#ifdef TONARELLE_LEAK_CHECK
    atexit(CheckLeaksWhileSDLIsLoaded); // runs before SDL_Quit
#endif
    Restart();
    m_windowSystemFd = WindowSystemFd();
    // The window's events start afresh.
    g_screenDamaged = false;
    g_closeRequested = false;
    g_blocked = false;
    g_heldInput.clear();
    SDL_SetEventFilter(FilterEvent);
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
    if (blocked) {
        // Taken before anything newer is pumped in: what the queue holds came first.
        g_blocked = true;
        TakeQueuedEvents(true);
    }
    for (;;) {
        if (blocked)
            TakeQueuedEvents(false); // pushed into the queue past the filter meanwhile
        else
            GiveInputBack(); // what did not fit when a blocked phase ended
        m_pump();
        if (g_closeRequested || EndRequested())
            EndOnCloseRequest(); // the audio system fades out at exit
        if (g_screenDamaged.exchange(false)) {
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
                if (blocked) {
                    g_blocked = false;
                    GiveInputBack();
                }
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
