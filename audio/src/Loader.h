#ifndef AUDIO_LOADER_H
#define AUDIO_LOADER_H

// Decoding whole files into PCM in the output format. Everything here runs on the main
// thread only (never in the audio callback).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fluidsynth.h>

#include "AudioEngine.h"
#include "Pcm.h"

namespace audio {

enum class FileKind { Midi, Wav, Unknown };

// Kind of a file from its first bytes (the name's extension plays no part).
FileKind detectKind(const uint8_t* data, size_t size);

// Checks that a Standard MIDI File is complete and well formed, event by event, and holds
// at least one note. FMOD_OK, or FMOD_ERR_FILE_BAD.
FMOD_RESULT checkMidiFile(const uint8_t* data, size_t size);

// Decodes a WAV file with SDL's loader and converts it to the output format.
FMOD_RESULT decodeWav(const uint8_t* data, size_t size, Pcm& out);

// SoundFont path: the engine's environment variable, or Debian's General MIDI SoundFont.
std::string soundFontPath();

// Renders Standard MIDI Files through FluidSynth. The synthesizer and its SoundFont are
// made once and kept; if the SoundFont cannot be loaded that is said once on stderr and
// every render fails.
class MidiRenderer
{
public:
    MidiRenderer() = default;
    ~MidiRenderer();
    MidiRenderer(const MidiRenderer&) = delete;
    MidiRenderer& operator=(const MidiRenderer&) = delete;

    // Starts loading the SoundFont on a thread of its own, so that the first render finds
    // it ready (loading takes about 100 ms). Optional: render() loads it otherwise.
    void preload();

    // Renders a checked MIDI file to its natural end (notes released, tail rung out).
    FMOD_RESULT render(const uint8_t* data, size_t size, Pcm& out);

private:
    bool ensureSynth();
    void createSettings();
    void createSynth();

    std::thread loader_;
    fluid_settings_t* settings_ = nullptr;
    fluid_synth_t* synth_ = nullptr;
    bool tried_ = false;
    Pcm scratch_;
};

// Reads a whole file. FMOD_ERR_FILE_NOTFOUND when it cannot be opened or read.
FMOD_RESULT readWholeFile(const std::string& path, std::vector<uint8_t>& out);

// Reads and decodes any known file; trailing silence is trimmed. On failure `out` is empty.
FMOD_RESULT loadSoundFile(const std::string& path, MidiRenderer& midi, Pcm& out);

} // namespace audio

#endif
