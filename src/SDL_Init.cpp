#include "SDL_Init.h"
// TODO
