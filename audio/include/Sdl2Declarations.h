#ifndef SDL2_DECLARATIONS_H
#define SDL2_DECLARATIONS_H

// What is read of SDL 2 through dlopen, declared by hand: the program builds against SDL 1.2
// (sdl12-compat), whose headers do not declare SDL 2, and sdl12-compat itself runs on the SDL
// 2 found here. The audio engine opens its devices through SDL 2's calls; the window asks SDL
// 2 for its Wayland connection. Laid out as SDL 2 lays them out, as far as they are read.

#include <cstdint>

// SDL 2's library, as sdl12-compat loads it.
constexpr const char* kSdl2Library = "libSDL2-2.0.so.0";

// SDL_AudioSpec (laid out as SDL 1.2's).
struct Sdl2AudioSpec {
    int freq;
    uint16_t format;
    uint8_t channels;
    uint8_t silence;
    uint16_t samples;
    uint16_t padding;
    uint32_t size;
    void (*callback)(void*, uint8_t*, int);
    void* userdata;
};

// A device's states (SDL_AudioStatus).
constexpr int kSdl2AudioStopped = 0;
constexpr int kSdl2AudioPlaying = 1;
constexpr int kSdl2AudioPaused = 2;

// SDL_SysWMinfo, as far as a Wayland window's is read.
struct Sdl2WindowInfo {
    uint8_t major, minor, patch;
    int subsystem;
    union {
        void* display; // Wayland's: its first field
        uint8_t dummy[64];
    } info;
};
constexpr int kSdl2SysWmWayland = 6; // SDL_SYSWM_WAYLAND

#endif
