#include "AudioEngine.h"
// TODO
