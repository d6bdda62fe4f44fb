#ifndef AUDIO_MIDIRENDERER_H
#define AUDIO_MIDIRENDERER_H

// Rendering Standard MIDI Files into PCM through FluidSynth and a General MIDI SoundFont.
// Used under the engine's render lock only (never in the audio callback).

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fluidsynth.h>

#include "Pcm.h"
#include "Status.h"

namespace audio {

// The SoundFont that renders MIDI files: the file named by the engine's environment
// variable, else the first of kSoundFontCandidates that can be read, else the last of them
// (whose loading then fails and is reported).
std::string soundFontPath();

// Where the SoundFont is looked for when the environment names none: FluidR3_GM (a grand
// piano in stereo, Debian's fluid-soundfont-gm), then Debian's default General MIDI one.
inline const std::vector<std::string> kSoundFontCandidates = {"/usr/share/sounds/sf2/FluidR3_GM.sf2",
                                                              "/usr/share/sounds/sf2/default-GM.sf2"};

// The choice of soundFontPath(), from the variable's value (null or empty when unset) and
// the candidates.
std::string chooseSoundFont(const char* named, const std::vector<std::string>& candidates);

// Loudness that every rendered MIDI file is brought to (see Voicing.h), in dBFS (about
// the mean of FluidR3_GM's piano notes as rendered), the bound its peak is kept under
// (about -3 dBFS: two pianos under the master volume of 0.5 still leave room), and the most
// a quiet file is raised.
constexpr double kVoicingTargetDb = -19.0;
constexpr double kVoicingPeakBound = 0.7;
constexpr double kVoicingMaxBoostDb = 20.0;

// Renders Standard MIDI Files through FluidSynth. The synthesizer and its SoundFont are
// made once and kept; if the SoundFont cannot be loaded that is said once on stderr and
// every render fails. Samples are read from the SoundFont when an instrument is chosen for
// a channel, so only those of the instruments played are in memory (with FluidR3_GM, 18 MB
// for its structure and the piano's samples, instead of 150 MB for the whole file). Each
// render is voiced: brought to kVoicingTargetDb as one note.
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

    // Renders a checked MIDI file to its natural end (notes released, tail rung out),
    // voiced to the common loudness.
    Status render(const uint8_t* data, size_t size, Pcm& out);

private:
    bool ensureSynth();
    void createSettings();
    void createSynth();
    void resetChannels();

    std::thread loader_;
    fluid_settings_t* settings_ = nullptr;
    fluid_synth_t* synth_ = nullptr;
    int soundFont_ = FLUID_FAILED;
    bool tried_ = false;
    Pcm scratch_;
};

} // namespace audio

#endif
