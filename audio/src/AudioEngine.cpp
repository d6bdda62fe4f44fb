// The C interface over audio::Engine. Each call is for the main thread; none is
// callback-safe (the only function the audio thread runs is Engine::mix).

#include "AudioEngine.h"

#include <new>

#include "Engine.h"

extern "C" {

FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM** system)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    *system = new (std::nothrow) FMOD_SYSTEM;
    return *system ? FMOD_OK : FMOD_ERR_MEMORY;
}

FMOD_RESULT FMOD_System_Init(FMOD_SYSTEM* system, int maxchannels, FMOD_INITFLAGS, void*)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    return system->engine.init(maxchannels, true);
}

FMOD_RESULT FMOD_System_Release(FMOD_SYSTEM* system)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    delete system;
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_Close(FMOD_SYSTEM* system)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    system->engine.shutdown();
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_GetMasterChannelGroup(FMOD_SYSTEM* system, FMOD_CHANNELGROUP** channelgroup)
{
    if (!channelgroup)
        return FMOD_ERR_INVALID_PARAM;
    *channelgroup = system ? system->engine.masterGroup() : nullptr;
    return system ? FMOD_OK : FMOD_ERR_INVALID_PARAM;
}

FMOD_RESULT FMOD_ChannelGroup_SetVolume(FMOD_CHANNELGROUP* channelgroup, float volume)
{
    if (!channelgroup)
        return FMOD_ERR_INVALID_PARAM;
    channelgroup->engine->setMasterVolume(volume);
    return FMOD_OK;
}

FMOD_RESULT FMOD_ChannelGroup_GetVolume(FMOD_CHANNELGROUP* channelgroup, float* volume)
{
    if (!channelgroup || !volume)
        return FMOD_ERR_INVALID_PARAM;
    *volume = channelgroup->engine->masterVolume();
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_CreateSound(FMOD_SYSTEM* system, const char* name_or_data, FMOD_MODE, FMOD_CREATESOUNDEXINFO*,
                                    FMOD_SOUND** sound)
{
    if (!system) {
        if (sound)
            *sound = nullptr;
        return FMOD_ERR_INVALID_PARAM;
    }
    // Every sound is decoded completely into memory, whatever the mode asks.
    return system->engine.createSound(name_or_data, sound);
}

FMOD_RESULT FMOD_System_PlaySound(FMOD_SYSTEM* system, FMOD_CHANNELINDEX channelid, FMOD_SOUND* sound,
                                  FMOD_BOOL paused, FMOD_CHANNEL** channel)
{
    const double stamp = audio::monotonicSeconds(); // first, so that the start keeps the caller's timing
    if (channel)
        *channel = nullptr; // channel handles are not offered
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    if (paused)
        return FMOD_ERR_INVALID_PARAM; // paused starts are not supported
    return system->engine.playSound(channelid, sound, stamp);
}

FMOD_RESULT FMOD_Sound_Release(FMOD_SOUND* sound)
{
    if (!sound)
        return FMOD_ERR_INVALID_PARAM;
    if (!sound->engine) { // its system is gone
        delete sound;
        return FMOD_OK;
    }
    return sound->engine->releaseSound(sound, audio::monotonicSeconds());
}

FMOD_RESULT AudioEngine_Prefetch(FMOD_SYSTEM* system, const char* path)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    return system->engine.prefetch(path);
}

} // extern "C"
