#include "MidiRenderer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Voicing.h"

namespace audio {

namespace {

// Ring-out after the last event, at most.
constexpr int64_t kMaxTailSeconds = 10;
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

// FluidSynth reads the SoundFont through these (at load, and again for each instrument's
// samples), so that it too opens the file through openSoundFont, never with a plain fopen
// that a FIFO would block.
void* openForFluidSynth(const char* filename)
{
    std::string reason;
    return openSoundFont(filename, reason);
}

int readForFluidSynth(void* buffer, fluid_long_long_t count, void* handle)
{
    return std::fread(buffer, 1, static_cast<size_t>(count), static_cast<FILE*>(handle)) == static_cast<size_t>(count)
               ? FLUID_OK
               : FLUID_FAILED;
}

int seekForFluidSynth(void* handle, fluid_long_long_t offset, int origin)
{
    return fseeko(static_cast<FILE*>(handle), static_cast<off_t>(offset), origin) == 0 ? FLUID_OK : FLUID_FAILED;
}

fluid_long_long_t tellForFluidSynth(void* handle)
{
    return ftello(static_cast<FILE*>(handle));
}

int closeForFluidSynth(void* handle)
{
    return std::fclose(static_cast<FILE*>(handle)) == 0 ? FLUID_OK : FLUID_FAILED;
}

// Every call into FluidSynth holds this lock. FluidSynth keeps state that all its
// synthesizers share (the sample cache, glib's type system), under glib's own locks; those
// are invisible to ThreadSanitizer, and two renderers may work at once on two threads (one
// whose SoundFont thread was left to finish alone, and the next). Within one renderer the
// threads take turns anyway: its SoundFont thread hands the synthesizer over when done.
std::mutex& fluidSynthLock()
{
    static std::mutex lock;
    return lock;
}

// A file on disk, to tell two names of one file apart (default-GM.sf2 is a link to another).
using FileId = std::pair<dev_t, ino_t>;

// What tryLoad says of a file already tried under another name: not said again. (Plain
// text: a SoundFont thread left to finish alone may still use it while the program exits.)
constexpr const char* kTriedAlready = "tried already";

// Why the file cannot be a SoundFont, or empty when it can: it must be a regular file that
// starts as a SoundFont does ("RIFF", the size of what follows, "sfbk") and holds all it
// claims. Anything else is refused before FluidSynth sees it: its DLS loader would try the
// file next and print glib warnings about it. `id` tells which file it is.
std::string notAWholeSoundFont(const std::string& path, FileId& id)
{
    std::string reason;
    FILE* file = openSoundFont(path, reason);
    if (!file)
        return reason;
    struct stat st;
    const bool measured = fstat(fileno(file), &st) == 0;
    uint8_t header[12] = {};
    const bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    id = measured ? FileId(st.st_dev, st.st_ino) : FileId();
    const uint32_t declared = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                              static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
    const bool whole = measured && read && std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "sfbk", 4) == 0 &&
                       static_cast<uint64_t>(declared) + 8 <= static_cast<uint64_t>(st.st_size);
    return whole ? std::string() : "not a SoundFont";
}

} // namespace

FILE* openSoundFont(const std::string& path, std::string& reason)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        reason = (error == ENOENT || error == ENOTDIR) ? "no such file" : std::string("cannot be read: ") + std::strerror(error);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        reason = std::string("cannot be read: ") + std::strerror(errno);
        close(fd);
    }
    return file;
}

std::vector<std::string> soundFontOrder(const char* named, const std::vector<std::string>& candidates)
{
    std::vector<std::string> order;
    if (named && *named)
        order.push_back(named);
    order.insert(order.end(), candidates.begin(), candidates.end());
    return order;
}

std::string soundFontPath()
{
    const std::vector<std::string> order = soundFontOrder(std::getenv(kSoundFontVariable), kSoundFontCandidates);
    FileId id;
    for (const std::string& path : order)
        if (notAWholeSoundFont(path, id).empty())
            return path;
    return order.back();
}

struct MidiRenderer::Synth {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    int soundFont = FLUID_FAILED;

    ~Synth()
    {
        std::lock_guard<std::mutex> lock(fluidSynthLock());
        if (synth)
            delete_fluid_synth(synth);
        if (settings)
            delete_fluid_settings(settings);
    }

    static fluid_settings_t* makeSettings(int rate);
    static std::unique_ptr<Synth> load(fluid_settings_t* settings, const std::string& named,
                                       const std::vector<std::string>& candidates);
    std::string tryLoad(const std::string& path, std::vector<FileId>& tried);
    bool resetChannels();
};

MidiRenderer::MidiRenderer(int rate, std::vector<std::string> candidates) : rate_(rate), candidates_(std::move(candidates))
{
}

// A preload still running keeps its promise, and with it what it loads: its thread frees
// that when it ends.
MidiRenderer::~MidiRenderer() = default;

void MidiRenderer::preload()
{
    if (tried_)
        return;
    fluid_settings_t* settings = Synth::makeSettings(rate_);
    const char* named = std::getenv(kSoundFontVariable);
    std::promise<std::unique_ptr<Synth>> promise;
    std::future<std::unique_ptr<Synth>> loading = promise.get_future();
    try {
        std::thread([promise = std::move(promise), settings, named = std::string(named ? named : ""),
                     candidates = candidates_]() mutable { promise.set_value(Synth::load(settings, named, candidates)); })
            .detach();
    } catch (const std::system_error& e) {
        // The first render loads the SoundFont instead, on its own thread.
        std::fprintf(stderr, "AudioEngine: cannot start a thread (%s): the SoundFont loads with the first sound\n",
                     e.what());
        std::lock_guard<std::mutex> lock(fluidSynthLock());
        if (settings)
            delete_fluid_settings(settings);
        return;
    }
    tried_ = true;
    loading_ = std::move(loading);
}

bool MidiRenderer::ensureSynth()
{
    if (loading_.valid())
        synth_ = loading_.get(); // waits for the preload; its results are ours from here on
    if (!tried_) {
        tried_ = true;
        const char* named = std::getenv(kSoundFontVariable);
        synth_ = Synth::load(Synth::makeSettings(rate_), named ? named : "", candidates_);
    }
    return synth_ != nullptr;
}

// On the calling thread. FluidSynth's settings list the devices of its SDL audio driver
// when SDL counts its audio subsystem as started; the engine's never is (see
// SdlOutput.cpp), so FluidSynth stays out of SDL's audio, which the device's keeper owns.
fluid_settings_t* MidiRenderer::Synth::makeSettings(int rate)
{
    std::lock_guard<std::mutex> lock(fluidSynthLock());
    silenceFluidSynthLog();
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings)
        return nullptr;
    fluid_settings_setnum(settings, "synth.sample-rate", rate);
    fluid_settings_setnum(settings, "synth.gain", kSynthGain);
    fluid_settings_setint(settings, "synth.polyphony", 32);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.threadsafe-api", 0);
    // Samples are read when an instrument is chosen for a channel, not all at load.
    fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
    // The player must follow the rendered samples, not the wall clock.
    fluid_settings_setstr(settings, "player.timing-source", "sample");
    // The player's own reset would choose the drum kit (see resetChannels).
    fluid_settings_setint(settings, "player.reset-synth", 0);
    return settings;
}

// The slow part (about 100 ms), which may run on the preload thread: it touches nothing
// but what it makes and FluidSynth, and may block as long as a file does. Tries the order
// until a SoundFont loads with its piano; says once what was passed over, or that nothing
// can play.
std::unique_ptr<MidiRenderer::Synth> MidiRenderer::Synth::load(fluid_settings_t* settings, const std::string& named,
                                                               const std::vector<std::string>& candidates)
{
    auto made = std::make_unique<Synth>();
    made->settings = settings;
    const std::vector<std::string> order = soundFontOrder(named.c_str(), candidates);
    struct Refused {
        std::string path, reason;
        bool named;
    };
    std::vector<Refused> refused;
    std::vector<FileId> tried;
    for (size_t k = 0; k < order.size(); k++) {
        const std::string reason = settings ? made->tryLoad(order[k], tried) : "FluidSynth cannot start";
        if (reason.empty()) {
            // Said of the named file whatever its fault; of a candidate only when it is
            // there but cannot be used (a missing one is passed over in silence).
            for (const Refused& r : refused)
                if (r.named || r.reason != "no such file")
                    std::fprintf(stderr, "AudioEngine: cannot use the SoundFont %s%s%s (%s): playing %s instead\n",
                                 r.path.c_str(), r.named ? " named by " : "", r.named ? kSoundFontVariable : "",
                                 r.reason.c_str(), order[k].c_str());
            return made;
        }
        if (reason != kTriedAlready)
            refused.push_back({order[k], reason, !named.empty() && k == 0});
    }
    std::string list;
    for (const Refused& r : refused)
        list += (list.empty() ? "" : "; ") + r.path + (r.named ? std::string(" named by ") + kSoundFontVariable : "") + ": " +
                r.reason;
    std::fprintf(stderr, "AudioEngine: no usable SoundFont (%s): MIDI files will not play; %s can name one\n",
                 list.c_str(), kSoundFontVariable);
    return nullptr;
}

// Loads one SoundFont into a fresh synthesizer with the piano on every channel; gives why
// it cannot play, or empty when it can (kTriedAlready for a file tried under another name).
std::string MidiRenderer::Synth::tryLoad(const std::string& path, std::vector<FileId>& tried)
{
    std::lock_guard<std::mutex> lock(fluidSynthLock());
    FileId id;
    const std::string notWhole = notAWholeSoundFont(path, id);
    if (id != FileId()) {
        if (std::find(tried.begin(), tried.end(), id) != tried.end())
            return kTriedAlready;
        tried.push_back(id);
    }
    if (!notWhole.empty())
        return notWhole;
    if (synth)
        delete_fluid_synth(synth); // what the one before left
    soundFont = FLUID_FAILED;
    synth = new_fluid_synth(settings);
    if (!synth)
        return "FluidSynth cannot start";
    if (fluid_sfloader_t* loader = new_fluid_defsfloader(settings)) {
        fluid_sfloader_set_callbacks(loader, openForFluidSynth, readForFluidSynth, seekForFluidSynth,
                                     tellForFluidSynth, closeForFluidSynth);
        fluid_synth_add_sfloader(synth, loader); // tried before FluidSynth's own loaders
    }
    soundFont = fluid_synth_sfload(synth, path.c_str(), 0); // presets are chosen below
    if (soundFont == FLUID_FAILED)
        return "FluidSynth cannot read it";
    fluid_sfont_t* sfont = fluid_synth_get_sfont_by_id(synth, soundFont);
    if (!sfont || !fluid_sfont_get_preset(sfont, 0, 0))
        return "no acoustic grand piano: bank 0, program 0";
    if (!resetChannels()) // reads the piano's samples
        return "its acoustic grand piano cannot be chosen";
    return "";
}

// Puts the synthesizer in the state a MIDI file expects to find, at load and after each
// render: silent, every controller at its default, the piano (General MIDI program 1) on
// every channel, and no drum kit on the drum channel until a file chooses one with a
// program change. FluidSynth's own reset would put the kit there, and its samples (11 MB of
// FluidR3_GM) would be read and kept although none of our files plays drums. False when
// the piano could not be chosen. Under fluidSynthLock().
bool MidiRenderer::Synth::resetChannels()
{
    bool piano = true;
    fluid_synth_all_sounds_off(synth, -1);
    const int channels = fluid_synth_count_midi_channels(synth);
    fluid_synth_reset_basic_channel(synth, -1);
    fluid_synth_set_basic_channel(synth, 0, FLUID_CHANNEL_MODE_OMNION_POLY, channels);
    for (int channel = 0; channel < channels; channel++) {
        // Pitch bend, pressures, modulation, expression, pedals, parameter numbers.
        fluid_synth_cc(synth, channel, kResetAllControllers, 0);
        for (const auto& [controller, value] : kKeptControllers)
            fluid_synth_cc(synth, channel, controller, value);
        fluid_synth_pitch_wheel_sens(synth, channel, kPitchWheelSemitones);
        fluid_synth_deactivate_tuning(synth, channel, 0);
        if (channel == kDrumChannel) {
            fluid_synth_set_channel_type(synth, channel, CHANNEL_TYPE_DRUM);
            fluid_synth_unset_program(synth, channel);
        } else {
            fluid_synth_set_channel_type(synth, channel, CHANNEL_TYPE_MELODIC);
            piano = fluid_synth_program_select(synth, channel, soundFont, 0, 0) == FLUID_OK && piano;
        }
    }
    return piano;
}

Status MidiRenderer::render(const uint8_t* data, size_t size, Pcm& out)
{
    if (!ensureSynth())
        return Status::NoSoundFont;
    std::lock_guard<std::mutex> lock(fluidSynthLock());
    fluid_synth_t* synth = synth_->synth;
    fluid_player_t* player = new_fluid_player(synth);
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
        while (fluid_player_get_status(player) == FLUID_PLAYER_PLAYING && rendered < maxSoundFrames(rate_)) {
            fluid_synth_write_float(synth, kRenderBlock, left, 0, 1, right, 0, 1);
            appendFloatStereo(left, right, kRenderBlock, scratch);
            rendered += kRenderBlock;
        }
        fluid_player_stop(player);
        // Notes still held at the end are released, then allowed to ring out until a block
        // is silent (the loader trims what follows).
        fluid_synth_all_notes_off(synth, -1);
        for (int64_t tail = 0; fluid_synth_get_active_voice_count(synth) > 0 && tail < kMaxTailSeconds * rate_;
             tail += kRenderBlock) {
            fluid_synth_write_float(synth, kRenderBlock, left, 0, 1, right, 0, 1);
            if (!appendFloatStereo(left, right, kRenderBlock, scratch))
                break;
        }
        applyGain(scratch, voicingGain(noteLoudnessDb(scratch, rate_), peakLevel(scratch), kVoicingTargetDb,
                                       kVoicingPeakBound, kVoicingMaxBoostDb));
        out.samples.assign(scratch.samples.begin(), scratch.samples.end());
        result = Status::Ok;
    }
    delete_fluid_player(player);
    synth_->resetChannels();
    return result;
}


} // namespace audio
