// The ends of the program on a lost display: X's through Xlib's handler, Wayland's through
// the libraries SDL already loaded.

#include "DisplayLoss.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ExitSequence.h"
#include "Process.h"
#include "Sdl2Declarations.h"

// Last: Xlib's macros (None, Bool, Status...) must not reach the code above.
#include <X11/Xlib.h>

namespace {

// The window's connection to the display is lost (`connection` names it: `the X server ":0"`).
// The program ends here through its exit sequence, within the exit deadline.
[[noreturn]] void EndOnLostConnection(const std::string& connection)
{
    const bool again = !NoteDisplayLost(); // something at exit talked to it again
    ArmExitDeadline();
    if (!again)
        fprintf(stderr, "Display lost: the connection to %s is closed\n", connection.c_str());
    if (again || QuittingSDLAtExit()) // the exit is under way already
        ExitAtOnce();
    exit(1);
}

// Called by Xlib, on the thread that found the connection to the X server lost, in place of
// its own handler, which prints its own message and calls exit(1): SDL_Quit at exit would
// then wait forever for an answer on the dead connection. Xlib ends the process itself if
// this returns.
int EndOnDisplayLost(Display* display)
{
    const char* name = display ? DisplayString(display) : nullptr;
    EndOnLostConnection(std::string("the X server \"") + (name ? name : "") + "\"");
}

// Under SDL_VIDEODRIVER=wayland, SDL 2 (beneath SDL 1.2) turns a compositor that went away
// into a close request. The Wayland library knows: its connection then holds an error. Both
// libraries are the ones SDL already loaded.
bool WaylandConnectionFailed()
{
    char driver[32];
    if (SDL_VideoDriverName(driver, sizeof driver) == nullptr || strcmp(driver, "wayland") != 0)
        return false;
    void* sdl2 = dlopen(kSdl2Library, RTLD_NOW | RTLD_NOLOAD);
    void* wayland = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
    bool failed = false;
    if (sdl2 != nullptr && wayland != nullptr) {
        auto windowFromId = reinterpret_cast<void* (*)(uint32_t)>(dlsym(sdl2, "SDL_GetWindowFromID"));
        auto windowInfo = reinterpret_cast<int (*)(void*, Sdl2WindowInfo*)>(dlsym(sdl2, "SDL_GetWindowWMInfo"));
        auto version = reinterpret_cast<void (*)(Sdl2WindowInfo*)>(dlsym(sdl2, "SDL_GetVersion"));
        auto error = reinterpret_cast<int (*)(void*)>(dlsym(wayland, "wl_display_get_error"));
        // sdl12-compat's one window has one of the first few ids.
        for (uint32_t id = 1; id <= 8 && windowFromId && windowInfo && version && error; id++) {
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

} // namespace

void EndOnXConnectionLoss()
{
    XSetIOErrorHandler(EndOnDisplayLost); // Xlib has one for the process; SDL keeps it
}

void EndIfCompositorLost()
{
    if (!WaylandConnectionFailed())
        return;
    const char* name = getenv("WAYLAND_DISPLAY");
    const bool named = name != nullptr && name[0] != '\0';
    EndOnLostConnection(std::string("the Wayland compositor \"") + (named ? name : "wayland-0") + "\"");
}
