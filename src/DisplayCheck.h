#ifndef DISPLAY_CHECK_H
#define DISPLAY_CHECK_H

// Whether SDL's video has a display that someone can see. Beneath SDL 1.2, SDL 2 quietly
// falls back to an invisible offscreen driver when no display can be opened, and the program
// would run where nobody can see or close it: unless the user named a video driver
// (SDL_VIDEODRIVER), that counts as SDL failing to start. Each gives the reason that ends
// "Unable to init SDL: ".

#include <string>

// Before SDL starts: null when the environment names a display or a video driver.
const char* NoDisplayNamed();

// SDL's reason for failing to start, with the displays it was to open.
std::string InitFailure();

// Once SDL has started: empty when it opened a display, or the user named its driver.
std::string NoDisplayOpened();

#endif
