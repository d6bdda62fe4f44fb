// What an engine operation came to. Only the C interface (AudioEngine.cpp, with its handles
// in AudioEngineHandles.h) turns it into the public result codes: the engine's own code
// includes nothing of the public interface (AudioEngine.h).
#ifndef AUDIO_STATUS_H
#define AUDIO_STATUS_H

namespace audio {

enum class Status {
    Ok,
    InvalidParam,  // null handle, bad channel count, index out of range
    Uninitialized, // the system was not initialised
    FileNotFound,  // the file cannot be opened
    FileBad,       // the file is truncated or not decodable
    UnknownFormat, // not a format the engine knows
    NoSoundFont,   // MIDI cannot be rendered
    NoFreeChannel, // no free channel index
    NoOutput,      // no audio device: the system runs silently
    OutOfMemory,
};

} // namespace audio

#endif
