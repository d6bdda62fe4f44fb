#ifndef INSTRUMENT_FMOD_H
#define INSTRUMENT_FMOD_H

// The program's thin layer over the audio engine: the one audio system and the sounds
// loaded from files. Result codes of the engine are not looked at: a sound that did not
// load simply plays nothing, and its file is named on stderr at its first failure only,
// however many pianos load it. A sound whose file is still being loaded in the background
// is waited for in the window's wait, never in the engine.

#include <cstdio>
#include <string>

#include "AudioEngine.h"
#include "Reported.h"
#include "SDL_Init.h"

class FMOD
{
public:
    explicit FMOD(int nChannels) : system(nullptr), m_nChannels(nChannels), m_volume(0)
    {
        FMOD_System_Create(&system);
        FMOD_System_Init(system, m_nChannels, FMOD_INIT_NORMAL, nullptr);
        setVolume(0.5f);
    }

    ~FMOD() { FMOD_System_Release(system); }

    // Fades out what still sounds and stops the output, for a program about to end.
    void Close() { FMOD_System_Close(system); }

    FMOD(const FMOD&) = delete;
    FMOD& operator=(const FMOD&) = delete;

    FMOD_SYSTEM* GetSystem() { return system; }

    void setVolume(float volume)
    {
        m_volume = volume;
        FMOD_CHANNELGROUP* canal = nullptr;
        FMOD_System_GetMasterChannelGroup(system, &canal);
        FMOD_ChannelGroup_SetVolume(canal, m_volume);
    }

    float getVolume() { return m_volume; }

    // Has the engine load a sound file in the background, so that a Sound made from it
    // later is ready at once.
    void Prefetch(const std::string& way) { AudioEngine_Prefetch(system, way.c_str()); }

    // A sound is likely soon (a key that plays was pressed): an output that rests after a
    // silence opens meanwhile.
    void Wake() { AudioEngine_Wake(system); }

    // Returns once a Sound made from the file is ready at once (loaded, or known not to
    // load). Meanwhile it waits in the window's wait, looking again every kReadyPollMs: the
    // window goes on answering, and a close request ends the program even if the file or
    // the SoundFont never comes (a FIFO, a hung network mount).
    void WaitUntilReady(const std::string& way)
    {
        FMOD_BOOL ready = 0;
        while (AudioEngine_IsReady(system, way.c_str(), &ready) == FMOD_OK && !ready)
            BlockFor(kReadyPollMs);
    }
    static constexpr Uint32 kReadyPollMs = 2;

    bool Play() { return system != nullptr; }

private:
    FMOD_SYSTEM* system;
    int m_nChannels;
    float m_volume;
};

// The one audio system, set at start-up by the main program.
inline FMOD* g_fmod = nullptr;

class Sound
{
public:
    Sound(std::string way, bool sample) : sound(nullptr), m_sample(false), m_loop(false)
    {
        if (sample && g_fmod) {
            g_fmod->WaitUntilReady(way);
            FMOD_System_CreateSound(g_fmod->GetSystem(), way.c_str(), FMOD_CREATESAMPLE, nullptr, &sound);
        }
        m_sample = sample;
        m_way = way;
        m_loop = false;
        if (!sound && FirstReportOf(way))
            fprintf(stderr, "Impossible de lire le fichier %s\n", way.c_str());
    }

    ~Sound() { FMOD_Sound_Release(sound); }

    Sound(const Sound&) = delete;
    Sound& operator=(const Sound&) = delete;

    // Starts the sound at once on a channel index, or on a free one for channel 0.
    bool Play(int channel)
    {
        if (!sound || !g_fmod)
            return false;
        const FMOD_CHANNELINDEX index = (channel == 0) ? FMOD_CHANNEL_FREE : channel;
        return FMOD_System_PlaySound(g_fmod->GetSystem(), index, sound, 0, nullptr) == FMOD_OK;
    }

    bool IsSample() { return m_sample; }
    std::string GetWay() { return m_way; }
    void setLoop(bool loop) { m_loop = loop; }
    bool getLoop() { return m_loop; }

private:
    FMOD_SOUND* sound;
    bool m_sample;
    bool m_loop;
    std::string m_way;
};

#endif
