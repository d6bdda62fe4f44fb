// The C interface over audio::Engine. Each call is for the main thread; none is
// callback-safe (the only function the audio thread runs is Engine::mix, through Voices).

#include "AudioEngine.h"

#include <new>

#include "AudioEngineHandles.h"
#include "MidiRenderer.h"

namespace {

// Compares two C strings during compilation, one character per call, so that the static_assert
// below can use the result.
constexpr bool sameText(const char* a, const char* b)
{
    // Equality is tested before the terminator, so the recursion stops at the first difference and
    // reads past neither end: "ab" against "abc" matches twice, then '\0' differs from 'c' and the
    // result is false.
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
// The public macro and the engine's constant are separate definitions; changing one alone stops
// the build here.
static_assert(sameText(AUDIO_ENGINE_SOUNDFONT_ENV, audio::kSoundFontVariable), "one name for the SoundFont's variable");

// The public result code of what an engine operation came to.
FMOD_RESULT resultOf(audio::Status status)
{
    switch (status) {
    case audio::Status::Ok: return FMOD_OK;
    case audio::Status::InvalidParam: return FMOD_ERR_INVALID_PARAM;
    case audio::Status::Uninitialized: return FMOD_ERR_UNINITIALIZED;
    case audio::Status::FileNotFound: return FMOD_ERR_FILE_NOTFOUND;
    case audio::Status::FileBad: return FMOD_ERR_FILE_BAD;
    case audio::Status::UnknownFormat: return FMOD_ERR_FORMAT;
    case audio::Status::NoSoundFont: return FMOD_ERR_PLUGIN_MISSING;
    case audio::Status::NoFreeChannel: return FMOD_ERR_CHANNEL_ALLOC;
    case audio::Status::NoOutput: return FMOD_ERR_OUTPUT_INIT;
    case audio::Status::OutOfMemory: return FMOD_ERR_MEMORY;
    }
    // Reached only by a value outside the cases above; without it the function would end without
    // returning a result, which is undefined.
    return FMOD_ERR_INVALID_PARAM;
}

} // namespace

extern "C" {

FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM** system)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    *system = new (std::nothrow) FMOD_SYSTEM;
    // The nothrow form of new gives null when memory runs out, so the caller gets a result code
    // and no bad_alloc crosses the C interface.
    return *system ? FMOD_OK : FMOD_ERR_MEMORY;
}

FMOD_RESULT FMOD_System_Init(FMOD_SYSTEM* system, int maxchannels, FMOD_INITFLAGS, void*)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    return resultOf(system->engine.init(maxchannels, true));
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
    // Only the engine is stopped. The system object stays allocated, so its handle must still go
    // to FMOD_System_Release to be freed.
    system->engine.shutdown();
    return FMOD_OK;
}

// The group handed out is part of the system object: the caller doesn't free it, and the pointer
// is dead once the system is released. With a null system the output is still written, as null.
FMOD_RESULT FMOD_System_GetMasterChannelGroup(FMOD_SYSTEM* system, FMOD_CHANNELGROUP** channelgroup)
{
    if (!channelgroup)
        return FMOD_ERR_INVALID_PARAM;
    *channelgroup = system ? &system->master : nullptr;
    return system ? FMOD_OK : FMOD_ERR_INVALID_PARAM;
}

FMOD_RESULT FMOD_ChannelGroup_SetVolume(FMOD_CHANNELGROUP* channelgroup, float volume)
{
    if (!channelgroup)
        return FMOD_ERR_INVALID_PARAM;
    // The value goes on without a range check or clamping here.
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
    audio::Sound* made = nullptr;
    // A null `sound` is passed on as a null output, which leaves the verdict on it to the engine.
    // Otherwise the engine fills the local `made`, and the caller's pointer is written just once,
    // afterwards, whatever the result.
    const FMOD_RESULT result = resultOf(system->engine.createSound(name_or_data, sound ? &made : nullptr));
    if (sound)
        *sound = handleOf(made);
    return result;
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
    // Only the public "any free channel" value is translated; every other index, negative ones
    // included, reaches the engine unchanged.
    const int index = (channelid == FMOD_CHANNEL_FREE) ? audio::kAnyChannel : channelid;
    return resultOf(system->engine.playSound(index, soundOf(sound), stamp));
}

FMOD_RESULT FMOD_Sound_Release(FMOD_SOUND* sound)
{
    if (!sound)
        return FMOD_ERR_INVALID_PARAM;
    audio::Sound* released = soundOf(sound);
    // A sound can outlive its system. With no engine left to hand it to, the handle is deleted
    // directly.
    if (!released->engine) { // its system is gone
        delete released;
        return FMOD_OK;
    }
    // A live engine takes the handle over, because the sound may still have to fade out on its
    // channels; `released` must not be used after this call.
    return resultOf(released->engine->releaseSound(released, audio::monotonicSeconds()));
}

FMOD_RESULT AudioEngine_Prefetch(FMOD_SYSTEM* system, const char* path)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    return resultOf(system->engine.prefetch(path));
}

FMOD_RESULT AudioEngine_Wake(FMOD_SYSTEM* system)
{
    if (!system)
        return FMOD_ERR_INVALID_PARAM;
    return resultOf(system->engine.wake());
}

FMOD_RESULT AudioEngine_IsReady(FMOD_SYSTEM* system, const char* path, FMOD_BOOL* ready)
{
    // The path is checked here because isReady's answer is a plain yes or no, with no room for an
    // error code. On a bad argument `*ready` is left as it was.
    if (!system || !path || !ready)
        return FMOD_ERR_INVALID_PARAM;
    *ready = system->engine.isReady(path);
    // FMOD_OK means only that the question was answered: a file that cannot be loaded also counts
    // as ready, and its error comes from FMOD_System_CreateSound.
    return FMOD_OK;
}

} // extern "C"
