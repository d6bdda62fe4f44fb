#ifndef AUDIO_AUDIOENGINE_H
#define AUDIO_AUDIOENGINE_H

/* Our small audio engine, offered as a C interface of system, master channel group and
 * sounds. Sounds are decoded completely into memory when created (Standard MIDI Files
 * rendered through FluidSynth and a General MIDI SoundFont, WAV files through SDL) and
 * mixed into 16-bit stereo at 44.1 kHz (48 kHz where the default output runs at it), played
 * through PipeWire's own stream where a PipeWire server answers, else through SDL's audio.
 *
 * Every function here is for the main thread; none of them is callback-safe (none may be
 * called from the audio callback). Each returns FMOD_OK or an error code and never crashes
 * on a null handle. If no audio device opens within 100 ms, FMOD_System_Init returns
 * FMOD_ERR_OUTPUT_INIT (one that cannot open says so once on stderr), and the system goes on
 * working silently until a device opens at a later sound. The output is let go after 3 s of
 * silence (the sound server may then suspend its sink) and taken again when a sound comes;
 * one that is lost (the server gone) is said once on stderr and taken again once a server
 * answers. No function waits for a sound server longer than that: the device is opened and
 * closed by a thread of the engine's own. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FMOD_SYSTEM FMOD_SYSTEM;
typedef struct FMOD_SOUND FMOD_SOUND;
typedef struct FMOD_CHANNEL FMOD_CHANNEL;
typedef struct FMOD_CHANNELGROUP FMOD_CHANNELGROUP;
typedef struct FMOD_CREATESOUNDEXINFO FMOD_CREATESOUNDEXINFO;

typedef int FMOD_BOOL;
typedef unsigned int FMOD_MODE;
typedef unsigned int FMOD_INITFLAGS;
typedef int FMOD_CHANNELINDEX;

typedef enum FMOD_RESULT {
    FMOD_OK = 0,
    FMOD_ERR_INVALID_PARAM,   /* null handle, bad channel count, index out of range */
    FMOD_ERR_UNINITIALIZED,   /* the system was not initialised */
    FMOD_ERR_FILE_NOTFOUND,   /* the file cannot be opened */
    FMOD_ERR_FILE_BAD,        /* the file is truncated or not decodable */
    FMOD_ERR_FORMAT,          /* not a format the engine knows */
    FMOD_ERR_PLUGIN_MISSING,  /* no SoundFont: MIDI cannot be rendered */
    FMOD_ERR_CHANNEL_ALLOC,   /* no free channel for FMOD_CHANNEL_FREE */
    FMOD_ERR_OUTPUT_INIT,     /* no audio device: the system runs silently */
    FMOD_ERR_MEMORY
} FMOD_RESULT;

#define FMOD_INIT_NORMAL   0x00000000u
#define FMOD_DEFAULT       0x00000000u
#define FMOD_CREATESAMPLE  0x00000100u

enum { FMOD_CHANNEL_FREE = -1 };

/* Environment variable naming the SoundFont used to render MIDI files. */
#define AUDIO_ENGINE_SOUNDFONT_ENV "TONARELLE_SOUNDFONT"

/* Makes an uninitialised system. Main thread; not callback-safe. */
FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM** system);
/* Opens the output with maxchannels channel indices (0 .. maxchannels-1); FMOD_ERR_OUTPUT_INIT
 * when no device opens within 100 ms (the system then runs silently, and tries again at later
 * sounds). Main thread; not callback-safe. */
FMOD_RESULT FMOD_System_Init(FMOD_SYSTEM* system, int maxchannels, FMOD_INITFLAGS flags, void* extradriverdata);
/* The longest FMOD_System_Release waits, in milliseconds, whatever the output does: the
 * prefetch thread's stop, the fade and the device's close, all told. */
#define AUDIO_ENGINE_RELEASE_MS 80
/* Fades out what still sounds (5 ms), stops the output and frees the system; sounds still alive become inert (they play nothing
 * and are still freed with FMOD_Sound_Release). Waits AUDIO_ENGINE_RELEASE_MS at most. Main thread; not callback-safe. */
FMOD_RESULT FMOD_System_Release(FMOD_SYSTEM* system);
/* Fades out what still sounds (5 ms) and stops the output, without freeing anything: for a
 * program about to end. Sounds still alive become inert. Main thread; not callback-safe. */
FMOD_RESULT FMOD_System_Close(FMOD_SYSTEM* system);
/* The group that carries every sound. Main thread; not callback-safe. */
FMOD_RESULT FMOD_System_GetMasterChannelGroup(FMOD_SYSTEM* system, FMOD_CHANNELGROUP** channelgroup);
/* Scales everything the system plays; the value is stored as given (below 0 mixes as silence).
 * Main thread; not callback-safe. */
FMOD_RESULT FMOD_ChannelGroup_SetVolume(FMOD_CHANNELGROUP* channelgroup, float volume);
/* The volume last set, as given. Main thread; not callback-safe. */
FMOD_RESULT FMOD_ChannelGroup_GetVolume(FMOD_CHANNELGROUP* channelgroup, float* volume);
/* Loads a whole file (MIDI or WAV) into memory; *sound stays null on any failure. Main thread;
 * not callback-safe. */
FMOD_RESULT FMOD_System_CreateSound(FMOD_SYSTEM* system, const char* name_or_data, FMOD_MODE mode,
                                    FMOD_CREATESOUNDEXINFO* exinfo, FMOD_SOUND** sound);
/* Starts a sound a fixed latency after this call on channelid (replacing what plays there,
 * which fades out) or, with FMOD_CHANNEL_FREE, on a free channel. Main thread; not callback-safe. */
FMOD_RESULT FMOD_System_PlaySound(FMOD_SYSTEM* system, FMOD_CHANNELINDEX channelid, FMOD_SOUND* sound,
                                  FMOD_BOOL paused, FMOD_CHANNEL** channel);
/* Fades the sound out on every channel, then frees the handle. Main thread; not callback-safe. */
FMOD_RESULT FMOD_Sound_Release(FMOD_SOUND* sound);

/* Our own addition: loads a file in the background (MIDI once the SoundFont is ready), so that
 * a later FMOD_System_CreateSound of the same path takes it without decoding it again; a
 * CreateSound that comes first waits only for what is still missing. Main thread; not
 * callback-safe. */
FMOD_RESULT AudioEngine_Prefetch(FMOD_SYSTEM* system, const char* path);

/* Our own addition: a sound is likely soon (the user pressed a key that plays), so an output
 * that rests after a silence is opened now, its opening hidden behind what comes before the
 * first note. Never waits for the device. Main thread; not callback-safe. */
FMOD_RESULT AudioEngine_Wake(FMOD_SYSTEM* system);

/* Our own addition: sets *ready to whether FMOD_System_CreateSound of `path` would return at
 * once, without waiting for the background loading (the SoundFont, the file's decoding):
 * true once the file is loaded or cannot be. A file not yet asked for is queued as by
 * AudioEngine_Prefetch. Never waits, so that a program can wait in its own event loop
 * instead. Main thread; not callback-safe. */
FMOD_RESULT AudioEngine_IsReady(FMOD_SYSTEM* system, const char* path, FMOD_BOOL* ready);

#ifdef __cplusplus
}
#endif

#endif
