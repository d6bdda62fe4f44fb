// The display's checks at the window's start.

#include "DisplayCheck.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool IsSet(const char* value)
{
    return value != nullptr && value[0] != '\0';
}

bool UserChoseVideoDriver()
{
    return IsSet(getenv("SDL_VIDEODRIVER"));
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

} // namespace

const char* NoDisplayNamed()
{
    if (UserChoseVideoDriver() || IsSet(getenv("DISPLAY")) || IsSet(getenv("WAYLAND_DISPLAY")))
        return nullptr;
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

std::string InitFailure()
{
    const std::string displays = DisplaysNotOpened();
    return displays.empty() ? SDL_GetError() : std::string(SDL_GetError()) + " (" + displays + ")";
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
