#include "Loader.h"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Voicing.h"

namespace audio {

namespace {

// A decoded sound stops here even if its file goes on (a MIDI file of ours lasts seconds).
// The bound also keeps a WAV at a very low sample rate from growing by the rate ratio when
// it is converted: 16 kB at 1 Hz would ask for gigabytes.
constexpr int64_t kMaxSoundFrames = 120LL * kSampleRate;
// Ring-out after the last event, at most.
constexpr int64_t kMaxTailFrames = 10LL * kSampleRate;
constexpr int kRenderBlock = 512;
// Trailing samples this close to zero are silence (about -84 dBFS).
constexpr int kSilenceThreshold = 2;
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

// Bounds-checked big-endian reader over one memory range.
class ByteReader
{
public:
    ByteReader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

    bool ok() const { return ok_; }
    bool atEnd() const { return p_ >= end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* position() const { return p_; }

    uint8_t byte()
    {
        if (p_ >= end_) {
            ok_ = false;
            return 0;
        }
        return *p_++;
    }
    uint8_t peek() const { return p_ < end_ ? *p_ : 0; }
    uint32_t be(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = (v << 8) | byte();
        return v;
    }
    // MIDI variable-length quantity: at most four bytes.
    uint32_t varLen()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            const uint8_t b = byte();
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return v;
        }
        ok_ = false;
        return 0;
    }
    void skip(size_t n)
    {
        if (n > left()) {
            ok_ = false;
            p_ = end_;
        } else {
            p_ += n;
        }
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Walks every event of one track chunk; counts the notes that sound.
bool checkTrack(ByteReader r, long& notes)
{
    uint8_t running = 0;
    while (!r.atEnd()) {
        r.varLen(); // delta time
        if (!r.ok() || r.atEnd())
            return false;
        uint8_t status = r.peek();
        if (status & 0x80)
            r.byte();
        else if (running)
            status = running;
        else
            return false; // data byte without a status
        if (status == 0xFF) {
            const uint8_t type = r.byte();
            r.skip(r.varLen());
            running = 0;
            if (type == 0x2F)
                return r.ok(); // End of Track: anything after it is ignored
        } else if (status == 0xF0 || status == 0xF7) {
            r.skip(r.varLen());
            running = 0;
        } else if (status > 0xF0) {
            return false; // system messages have no place in a file
        } else {
            running = status;
            const uint8_t kind = status & 0xF0;
            const int dataBytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
            uint8_t data[2] = {0, 0};
            for (int i = 0; i < dataBytes; i++) {
                data[i] = r.byte();
                if (data[i] & 0x80)
                    return false;
            }
            if (kind == 0x90 && data[1] > 0)
                notes++;
        }
        if (!r.ok())
            return false;
    }
    return true;
}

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

// True when every chunk of a WAV file holds the bytes it claims. A file cut short (or a
// forged size: a 450-byte file claiming a 4 GB data chunk, which SDL would allocate before
// reading) is truncated and refused, so no half-made sound is ever kept. A missing pad
// byte after an odd-sized last chunk is tolerated, as most readers do.
bool chunksFit(const uint8_t* data, size_t size)
{
    size_t pos = 12; // "RIFF", its size, "WAVE"
    while (size >= pos + 8) {
        const uint8_t* length = data + pos + 4;
        const uint32_t declared = static_cast<uint32_t>(length[0]) | static_cast<uint32_t>(length[1]) << 8 |
                                  static_cast<uint32_t>(length[2]) << 16 | static_cast<uint32_t>(length[3]) << 24;
        if (declared > size - pos - 8)
            return false;
        pos += 8 + static_cast<size_t>(declared) + (declared & 1); // chunks are padded to even sizes
    }
    return true;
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

FileKind detectKind(const uint8_t* data, size_t size)
{
    if (size >= 4 && std::memcmp(data, "MThd", 4) == 0)
        return FileKind::Midi;
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0)
        return FileKind::Wav;
    return FileKind::Unknown;
}

FMOD_RESULT checkMidiFile(const uint8_t* data, size_t size)
{
    ByteReader r(data, data + size);
    r.skip(4); // "MThd"
    const uint32_t headerLength = r.be(4);
    const uint32_t format = r.be(2);
    const uint32_t tracks = r.be(2);
    const uint32_t division = r.be(2);
    if (!r.ok() || headerLength < 6 || format > 2 || tracks == 0 || division == 0)
        return FMOD_ERR_FILE_BAD;
    r.skip(headerLength - 6);

    long notes = 0;
    for (uint32_t found = 0; found < tracks;) {
        char id[4];
        for (char& c : id)
            c = static_cast<char>(r.byte());
        const uint32_t length = r.be(4);
        if (!r.ok() || length > r.left())
            return FMOD_ERR_FILE_BAD; // truncated
        if (std::memcmp(id, "MTrk", 4) == 0) {
            if (!checkTrack(ByteReader(r.position(), r.position() + length), notes))
                return FMOD_ERR_FILE_BAD;
            found++;
        }
        r.skip(length); // unknown chunks are skipped, as the format allows
    }
    return notes > 0 ? FMOD_OK : FMOD_ERR_FILE_BAD;
}

FMOD_RESULT decodeWav(const uint8_t* data, size_t size, Pcm& out)
{
    if (!chunksFit(data, size))
        return FMOD_ERR_FILE_BAD;
    SDL_RWops* rw = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (!rw)
        return FMOD_ERR_MEMORY;
    SDL_AudioSpec spec;
    Uint8* wav = nullptr;
    Uint32 wavLength = 0;
    if (!SDL_LoadWAV_RW(rw, 1, &spec, &wav, &wavLength))
        return FMOD_ERR_FILE_BAD;

    // Only the frames that convert to kMaxSoundFrames at most are kept.
    const Uint32 frameBytes = static_cast<Uint32>(spec.format & 0xFF) / 8 * spec.channels;
    if (spec.freq > 0 && frameBytes > 0) {
        const int64_t maxFrames = kMaxSoundFrames * spec.freq / kSampleRate + 1;
        if (wavLength / frameBytes > static_cast<uint64_t>(maxFrames))
            wavLength = static_cast<Uint32>(maxFrames) * frameBytes;
    }

    FMOD_RESULT result = FMOD_ERR_FILE_BAD;
    SDL_AudioCVT cvt;
    if (wavLength > 0 && spec.freq > 0 && frameBytes > 0 &&
        SDL_BuildAudioCVT(&cvt, spec.format, spec.channels, spec.freq, AUDIO_S16SYS, kOutputChannels, kSampleRate) >= 0) {
        std::vector<uint8_t> work(static_cast<size_t>(wavLength) * std::max(cvt.len_mult, 1));
        std::memcpy(work.data(), wav, wavLength);
        cvt.buf = work.data();
        cvt.len = static_cast<int>(wavLength);
        if (SDL_ConvertAudio(&cvt) == 0) {
            const size_t frames = static_cast<size_t>(cvt.len_cvt) / (sizeof(int16_t) * kOutputChannels);
            out.samples.resize(frames * kOutputChannels);
            std::memcpy(out.samples.data(), work.data(), out.samples.size() * sizeof(int16_t));
            result = frames > 0 ? FMOD_OK : FMOD_ERR_FILE_BAD;
        }
    }
    SDL_FreeWAV(wav);
    return result;
}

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

FMOD_RESULT MidiRenderer::render(const uint8_t* data, size_t size, Pcm& out)
{
    if (!ensureSynth())
        return FMOD_ERR_PLUGIN_MISSING;
    fluid_player_t* player = new_fluid_player(synth_);
    if (!player)
        return FMOD_ERR_MEMORY;
    FMOD_RESULT result = FMOD_ERR_FILE_BAD;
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
        result = FMOD_OK;
    }
    delete_fluid_player(player);
    resetChannels();
    return result;
}

FMOD_RESULT readWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    out.clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return FMOD_ERR_FILE_NOTFOUND;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0)
        out.insert(out.end(), block, block + n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? FMOD_ERR_FILE_NOTFOUND : FMOD_OK;
}

FMOD_RESULT loadSoundFile(const std::string& path, MidiRenderer& midi, Pcm& out)
{
    out.samples.clear();
    std::vector<uint8_t> bytes;
    FMOD_RESULT result = readWholeFile(path, bytes);
    if (result != FMOD_OK)
        return result;
    switch (detectKind(bytes.data(), bytes.size())) {
    case FileKind::Midi:
        result = checkMidiFile(bytes.data(), bytes.size());
        if (result == FMOD_OK)
            result = midi.render(bytes.data(), bytes.size(), out);
        break;
    case FileKind::Wav:
        result = decodeWav(bytes.data(), bytes.size(), out);
        break;
    case FileKind::Unknown:
        result = FMOD_ERR_FORMAT;
        break;
    }
    if (result == FMOD_OK) {
        trimTrailingSilence(out, kSilenceThreshold);
        if (out.frames() == 0)
            result = FMOD_ERR_FILE_BAD; // decodes to silence: nothing to play
    }
    if (result != FMOD_OK)
        out.samples.clear();
    return result;
}

} // namespace audio
