#include "MidiRenderer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "AudioEngine.h"
#include "Loader.h"
#include "Voicing.h"

namespace audio {

namespace {

// Ring-out after the last event, at most.
constexpr int64_t kMaxTailFrames = 10LL * kSampleRate;
constexpr int kRenderBlock = 512;
// FluidSynth's output level (its default is 0.2): a General MIDI piano at forte then peaks
// around -10 dBFS, which leaves room for two pianos under the master volume.
constexpr double kSynthGain = 2.0;
// General MIDI's drum channel (channel 10).
constexpr int kDrumChannel = 9;
// MIDI controllers.
constexpr int kResetAllControllers = 121;
// What "reset all controllers" leaves alone, at the values of a fresh synthesizer: bank,
// volume, balance, pan and effect sends, and the sound controllers.
constexpr std::pair<int, int> kKeptControllers[] = {
    {0, 0},   {32, 0},  {7, 100}, {39, 0},  {8, 64},  {40, 0},  {10, 64}, {42, 0},  {70, 64},
    {71, 64}, {72, 64}, {73, 64}, {74, 64}, {75, 64}, {76, 64}, {77, 64}, {78, 64}, {79, 64},
    {91, 0},  {92, 0},  {93, 0},  {94, 0},  {95, 0}};
constexpr int kPitchWheelSemitones = 2;

void silenceFluidSynthLog()
{
    static const fluid_log_function_t quiet = [](int, const char*, void*) {};
    for (int level = FLUID_PANIC; level <= FLUID_DBG; level++)
        fluid_set_log_function(level, quiet, nullptr);
}

int16_t toSample(float x)
{
    return static_cast<int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

// Appends one rendered block; false when the whole block is silence.
bool appendFloatStereo(const float* left, const float* right, int frames, Pcm& out)
{
    bool audible = false;
    for (int i = 0; i < frames; i++) {
        const int16_t l = toSample(left[i]), r = toSample(right[i]);
        out.samples.push_back(l);
        out.samples.push_back(r);
        audible = audible || std::abs(l) > kSilenceThreshold || std::abs(r) > kSilenceThreshold;
    }
    return audible;
}

// True when the file starts as a SoundFont does ("RIFF", the size of what follows, "sfbk")
// and holds all it claims. Anything else is refused before FluidSynth sees it: its DLS
// loader would try the file next and print glib warnings about it.
bool isWholeSoundFont(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    uint8_t header[12] = {};
    const bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
    const bool measured = std::fseek(file, 0, SEEK_END) == 0;
    const long size = measured ? std::ftell(file) : -1;
    std::fclose(file);
    const uint32_t declared = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                              static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
    return read && std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "sfbk", 4) == 0 &&
           size >= 8 && static_cast<uint64_t>(declared) + 8 <= static_cast<uint64_t>(size);
}

} // namespace

std::string chooseSoundFont(const char* named, const std::vector<std::string>& candidates)
{
    if (named && *named)
        return named;
    for (const std::string& path : candidates)
        if (access(path.c_str(), R_OK) == 0)
            return path;
    return candidates.empty() ? std::string() : candidates.back();
}

std::string soundFontPath()
{
    return chooseSoundFont(std::getenv(AUDIO_ENGINE_SOUNDFONT_ENV), kSoundFontCandidates);
}

MidiRenderer::~MidiRenderer()
{
    if (loader_.joinable())
        loader_.join();
    if (synth_)
        delete_fluid_synth(synth_);
    if (settings_)
        delete_fluid_settings(settings_);
}

void MidiRenderer::preload()
{
    if (tried_ || loader_.joinable())
        return;
    createSettings();
    loader_ = std::thread([this] { createSynth(); });
}

bool MidiRenderer::ensureSynth()
{
    if (loader_.joinable())
        loader_.join(); // the preload's results are ours from here on
    if (!tried_) {
        createSettings();
        createSynth();
    }
    return synth_ != nullptr;
}

// On the calling thread: making FluidSynth's settings lists the devices of its SDL audio
// driver, and SDL's audio subsystem is not to be used from two threads at once.
void MidiRenderer::createSettings()
{
    tried_ = true;
    silenceFluidSynthLog();
    settings_ = new_fluid_settings();
    if (!settings_)
        return;
    fluid_settings_setnum(settings_, "synth.sample-rate", kSampleRate);
    fluid_settings_setnum(settings_, "synth.gain", kSynthGain);
    fluid_settings_setint(settings_, "synth.polyphony", 32);
    fluid_settings_setint(settings_, "synth.reverb.active", 0);
    fluid_settings_setint(settings_, "synth.chorus.active", 0);
    fluid_settings_setint(settings_, "synth.threadsafe-api", 0);
    // Samples are read when an instrument is chosen for a channel, not all at load.
    fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);
    // The player must follow the rendered samples, not the wall clock.
    fluid_settings_setstr(settings_, "player.timing-source", "sample");
    // The player's own reset would choose the drum kit (see resetChannels).
    fluid_settings_setint(settings_, "player.reset-synth", 0);
}

// The slow part (about 100 ms), which may run on the preload thread: it touches nothing
// but this renderer and FluidSynth.
void MidiRenderer::createSynth()
{
    const std::string path = soundFontPath();
    if (settings_)
        synth_ = new_fluid_synth(settings_);
    if (synth_ && isWholeSoundFont(path))
        soundFont_ = fluid_synth_sfload(synth_, path.c_str(), 0); // presets are chosen below
    if (soundFont_ == FLUID_FAILED) {
        std::fprintf(stderr, "AudioEngine: cannot load the SoundFont %s (%s names another): MIDI files will not play\n",
                     path.c_str(), AUDIO_ENGINE_SOUNDFONT_ENV);
        if (synth_)
            delete_fluid_synth(synth_);
        if (settings_)
            delete_fluid_settings(settings_);
        synth_ = nullptr;
        settings_ = nullptr;
        return;
    }
    resetChannels(); // reads the piano's samples
}

// Puts the synthesizer in the state a MIDI file expects to find, at load and after each
// render: silent, every controller at its default, the piano (General MIDI program 1) on
// every channel, and no drum kit on the drum channel until a file chooses one with a
// program change. FluidSynth's own reset would put the kit there, and its samples (11 MB of
// FluidR3_GM) would be read and kept although none of our files plays drums.
void MidiRenderer::resetChannels()
{
    fluid_synth_all_sounds_off(synth_, -1);
    const int channels = fluid_synth_count_midi_channels(synth_);
    fluid_synth_reset_basic_channel(synth_, -1);
    fluid_synth_set_basic_channel(synth_, 0, FLUID_CHANNEL_MODE_OMNION_POLY, channels);
    for (int channel = 0; channel < channels; channel++) {
        // Pitch bend, pressures, modulation, expression, pedals, parameter numbers.
        fluid_synth_cc(synth_, channel, kResetAllControllers, 0);
        for (const auto& [controller, value] : kKeptControllers)
            fluid_synth_cc(synth_, channel, controller, value);
        fluid_synth_pitch_wheel_sens(synth_, channel, kPitchWheelSemitones);
        fluid_synth_deactivate_tuning(synth_, channel, 0);
        if (channel == kDrumChannel) {
            fluid_synth_set_channel_type(synth_, channel, CHANNEL_TYPE_DRUM);
            fluid_synth_unset_program(synth_, channel);
        } else {
            fluid_synth_set_channel_type(synth_, channel, CHANNEL_TYPE_MELODIC);
            fluid_synth_program_select(synth_, channel, soundFont_, 0, 0);
        }
    }
}

Status MidiRenderer::render(const uint8_t* data, size_t size, Pcm& out)
{
    if (!ensureSynth())
        return Status::NoSoundFont;
    fluid_player_t* player = new_fluid_player(synth_);
    if (!player)
        return Status::OutOfMemory;
    Status result = Status::FileBad;
    // Rendered into a scratch buffer that keeps its capacity from file to file, then copied
    // once at its final size: growing a fresh vector costs more than the rendering itself.
    Pcm& scratch = scratch_;
    scratch.samples.clear();
    if (fluid_player_add_mem(player, data, size) == FLUID_OK && fluid_player_play(player) == FLUID_OK) {
        float left[kRenderBlock], right[kRenderBlock];
        int64_t rendered = 0;
        while (fluid_player_get_status(player) == FLUID_PLAYER_PLAYING && rendered < kMaxSoundFrames) {
            fluid_synth_write_float(synth_, kRenderBlock, left, 0, 1, right, 0, 1);
            appendFloatStereo(left, right, kRenderBlock, scratch);
            rendered += kRenderBlock;
        }
        fluid_player_stop(player);
        // Notes still held at the end are released, then allowed to ring out until a block
        // is silent (what follows would be trimmed anyway).
        fluid_synth_all_notes_off(synth_, -1);
        for (int64_t tail = 0; fluid_synth_get_active_voice_count(synth_) > 0 && tail < kMaxTailFrames;
             tail += kRenderBlock) {
            fluid_synth_write_float(synth_, kRenderBlock, left, 0, 1, right, 0, 1);
            if (!appendFloatStereo(left, right, kRenderBlock, scratch))
                break;
        }
        trimTrailingSilence(scratch, kSilenceThreshold);
        applyGain(scratch, voicingGain(noteLoudnessDb(scratch), peakLevel(scratch), kVoicingTargetDb,
                                       kVoicingPeakBound, kVoicingMaxBoostDb));
        out.samples.assign(scratch.samples.begin(), scratch.samples.end());
        result = Status::Ok;
    }
    delete_fluid_player(player);
    resetChannels();
    return result;
}


} // namespace audio
