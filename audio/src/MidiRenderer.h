#ifndef AUDIO_MIDIRENDERER_H
#define AUDIO_MIDIRENDERER_H

// Rendering Standard MIDI Files into PCM through FluidSynth and a General MIDI SoundFont.
// Used under the prefetcher's render lock only (Prefetcher.cpp), on the prefetch thread or
// the main thread, never in the audio callback.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fluidsynth.h>

#include "Pcm.h"
#include "Status.h"

namespace audio {

// The environment variable that names the SoundFont to play (the C interface offers it as
// AUDIO_ENGINE_SOUNDFONT_ENV).
constexpr const char kSoundFontVariable[] = "TONARELLE_SOUNDFONT";

// Where the SoundFont is looked for after the file named by kSoundFontVariable: FluidR3_GM (a grand piano in stereo, Debian's fluid-soundfont-gm), then Debian's
// default General MIDI one.
inline const std::vector<std::string> kSoundFontCandidates = {"/usr/share/sounds/sf2/FluidR3_GM.sf2",
                                                              "/usr/share/sounds/sf2/default-GM.sf2"};

// The SoundFonts a renderer tries, in order, until one loads and holds the acoustic grand
// piano: the file the variable names (`named`, null or empty when unset), then the
// candidates.
std::vector<std::string> soundFontOrder(const char* named, const std::vector<std::string>& candidates);

// The first of the order (from the environment and kSoundFontCandidates) that is a whole
// SoundFont on disk, else the last of them: the one that plays unless it lacks the piano.
// Opens no file that could block (see openSoundFont).
std::string soundFontPath();

// Opens a SoundFont for reading without blocking, whatever the path names: only a regular
// file can be a SoundFont, so a FIFO, a device or a folder is refused before anything is
// read from it (a FIFO with no writer would block the open itself, and every read). Gives
// the open file, or null with the reason in words ("no such file", "not a regular file",
// "cannot be read: <error>").
FILE* openSoundFont(const std::string& path, std::string& reason);

// Loudness that every rendered MIDI file is brought to (see Voicing.h), in dBFS (about
// the mean of FluidR3_GM's piano notes as rendered), the bound its peak is kept under
// (about -3 dBFS: two pianos under the master volume of 0.5 still leave room), and the most
// a quiet file is raised.
constexpr double kVoicingTargetDb = -19.0;
constexpr double kVoicingPeakBound = 0.7;
constexpr double kVoicingMaxBoostDb = 20.0;

// Renders Standard MIDI Files through FluidSynth. The synthesizer and its SoundFont are
// made once and kept. The SoundFonts of the order are tried one after the other: the first
// that loads and holds the acoustic grand piano (bank 0, program 0) plays. Each one passed
// over that the user would look for (the named one, or a candidate that is there but
// unusable) is reported in one line on stderr naming the file, what is wrong with it and
// the SoundFont that plays instead; when none can be used, one line names each file tried
// and why, and every render fails. Samples are read from the SoundFont when an instrument
// is chosen for a channel, so only those of the instruments played are in memory (with
// FluidR3_GM, 18 MB for its structure and the piano's samples, instead of 150 MB for the
// whole file); FluidSynth reads the file through openSoundFont too. Each render is voiced:
// brought to kVoicingTargetDb as one note.
class MidiRenderer
{
public:
    // Renders at `rate` frames a second (the output's); `candidates`: where the SoundFont is
    // looked for after the named one (tests give their own).
    explicit MidiRenderer(int rate = kDefaultSampleRate, std::vector<std::string> candidates = kSoundFontCandidates);
    ~MidiRenderer();
    MidiRenderer(const MidiRenderer&) = delete;
    MidiRenderer& operator=(const MidiRenderer&) = delete;

    // Starts loading the SoundFont on a thread of its own, so that the first render finds
    // it ready (loading takes about 100 ms). Optional: render() loads it otherwise. The
    // thread is never waited for but by render(): a renderer destroyed while its SoundFont
    // still loads (or blocks, on a hung network mount) leaves the thread to finish alone,
    // with what it loads.
    void preload();

    // Renders a checked MIDI file to its natural end (notes released, tail rung out),
    // voiced to the common loudness; the loader trims the trailing silence. Waits for the
    // SoundFont if it is still loading.
    Status render(const uint8_t* data, size_t size, Pcm& out);
    // Frames a second of what it renders, and of every sound decoded with it.
    int rate() const { return rate_; }

private:
    // FluidSynth's settings, the synthesizer and the SoundFont that plays in it.
    struct Synth;

    bool ensureSynth();

    int rate_;
    std::vector<std::string> candidates_;
    std::unique_ptr<Synth> synth_;
    std::future<std::unique_ptr<Synth>> loading_; // the preload's result, to come
    bool tried_ = false;
    Pcm scratch_;
};

} // namespace audio

#endif
