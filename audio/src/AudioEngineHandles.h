#ifndef AUDIO_AUDIOENGINEHANDLES_H
#define AUDIO_AUDIOENGINEHANDLES_H

// What the C interface's opaque handles (AudioEngine.h) stand for: a system is an engine
// with its master group, and a sound handle is the engine's Sound itself, seen through the
// interface's own type. The engine knows none of these types; this header and
// AudioEngine.cpp are the C interface's, and tests that reach the engine behind a handle.

#include "AudioEngine.h"
#include "Engine.h"

struct FMOD_CHANNELGROUP {
    audio::Engine* engine;
};

struct FMOD_SYSTEM {
    audio::Engine engine;
    FMOD_CHANNELGROUP master{&engine};
};

// A sound handle is never dereferenced as FMOD_SOUND: it only travels to and from the engine.
inline FMOD_SOUND* handleOf(audio::Sound* sound)
{
    return reinterpret_cast<FMOD_SOUND*>(sound);
}

inline audio::Sound* soundOf(FMOD_SOUND* handle)
{
    return reinterpret_cast<audio::Sound*>(handle);
}

#endif
