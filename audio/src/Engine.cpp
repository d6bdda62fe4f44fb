#include "Engine.h"

#include <SDL.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace audio {

double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// How long a voice lasts where nothing mixes: as on a device whose buffers are 512 frames
// (the longest the engine asks for), before any buffer told the latency.
double latencyWithoutBuffers()
{
    const double period = static_cast<double>(OutputDevice::kOtherFrames) / sampleRate();
    return 2 * period;
}

} // namespace

Engine::Engine() : master_{this} {}

Engine::~Engine()
{
    shutdown();
}

Status Engine::init(int channels, bool withDevice)
{
    if (output_ != Output::None)
        return Status::InvalidParam; // initialised once
    if (channels <= 0 || channels > kMaxChannels)
        return Status::InvalidParam;
    voices_.assign(static_cast<size_t>(channels + kMaxFadingVoices), MixVoice{});
    for (MixVoice& v : voices_)
        v.finished = true;
    voiceInfo_.assign(voices_.size(), VoiceInfo{});
    channelVoice_.assign(static_cast<size_t>(channels), -1);
    if (const char* tracePath = std::getenv(kTraceVariable))
        trace_.open(tracePath, kTraceRecords);
    if (!withDevice) {
        output_ = Output::Manual;
        running_ = true;
        session_ = OutputSession(sampleRate());
        prefetcher_.preloadSoundFont(); // the SoundFont loads while the program starts
        return Status::Ok;
    }
    // The device first: it sets SDL's audio hints in the environment, which no other
    // thread may read meanwhile, and chooses the rate the SoundFont renders at.
    const bool opened = device_.start(this, 0);
    prefetcher_.preloadSoundFont();
    output_ = device_.state() == OutputState::Ended ? Output::Silent : Output::Device;
    return opened ? Status::Ok : Status::NoOutput;
}

void Engine::shutdown()
{
    const double asked = monotonicSeconds();
    prefetcher_.stop(); // never joins a thread held by a file that blocks (see Prefetcher)
    if (output_ == Output::Device) {
        // One budget for the exit's waits: the fade gets what the device's close leaves.
        fadeOutEverything(asked + kExitSeconds - device_.stopWaitSeconds());
        device_.stop();
    }
    output_ = Output::None;
    for (FMOD_SOUND* sound : liveSounds_)
        sound->engine = nullptr;
    liveSounds_.clear();
    OutputTrace trace;
    double latency;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        voices_.clear();
        voiceInfo_.clear();
        channelVoice_.clear();
        std::swap(trace, trace_);
        latency = session_.latency();
    }
    if (!trace.write(sampleRate(), latency))
        std::fprintf(stderr, "AudioEngine: cannot write the output trace\n");
}

Status Engine::createSound(const char* path, FMOD_SOUND** sound)
{
    if (!sound)
        return Status::InvalidParam;
    *sound = nullptr;
    if (!path)
        return Status::InvalidParam;
    if (output_ == Output::None)
        return Status::Uninitialized;

    FileStamp stamp;
    if (!statFile(path, stamp)) {
        cache_.erase(path);
        return Status::FileNotFound;
    }

    std::shared_ptr<const Pcm> pcm;
    auto cached = cache_.find(path);
    Prefetcher::Result early;
    if (cached != cache_.end() && cached->second.stamp == stamp) {
        pcm = cached->second.pcm;
    } else {
        Status result;
        if (prefetcher_.take(path, early) && early.stamp == stamp)
            result = early.result;
        else
            result = prefetcher_.decode(path, early.pcm);
        if (result != Status::Ok) {
            cache_.erase(path);
            return result;
        }
        pcm = early.pcm;
        cache_[path] = CacheEntry{stamp, pcm};
    }
    *sound = new FMOD_SOUND{this, pcm, path};
    liveSounds_.insert(*sound);
    wakeOutput(); // a sound made is about to be played: the device opens meanwhile
    return Status::Ok;
}

bool Engine::isReady(const char* path)
{
    if (!path || output_ == Output::None)
        return true; // createSound says so at once
    FileStamp stamp;
    if (!statFile(path, stamp))
        return true; // createSound says so at once
    auto cached = cache_.find(path);
    if (cached != cache_.end() && cached->second.stamp == stamp)
        return true;
    return prefetcher_.ready(path, stamp);
}

Status Engine::prefetch(const char* path)
{
    if (!path)
        return Status::InvalidParam;
    if (output_ == Output::None)
        return Status::Uninitialized;
    prefetcher_.queue(path);
    return Status::Ok;
}

// Every voice fades out from the next buffer on, with the short fade of a replaced voice,
// and the device is given the time to play the fades, until `until`, while it takes
// buffers: a device that stands still (OutputClock::kStallSeconds overdue: a server stopped,
// or gone) is not waited for. A device that calls back in bursts (small buffers on a graph
// that runs large cycles) is waited for between them.
void Engine::fadeOutEverything(double until)
{
    const double asked = monotonicSeconds();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t slot = 0; slot < voices_.size(); slot++) {
            MixVoice& v = voices_[slot];
            if (!voiceInfo_[slot].inUse || v.finished)
                continue;
            stopVoiceLocked(static_cast<int>(slot), asked);
            // Never heard, its start not placed or not reached by the stream yet: nothing
            // to fade (waiting for its start would only hold the exit back a latency).
            if (v.startFrame == kNoFrame || v.startFrame >= streamFrame_ || !running_)
                v.finished = true;
            else
                v.stopFrame = std::min(v.stopFrame, streamFrame_);
        }
    }
    for (double now = asked; now < until; now = monotonicSeconds()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!soundingLocked() || !running_ || session_.stalled(now))
                return;
        }
        SDL_Delay(1);
    }
}

Status Engine::playSound(int index, FMOD_SOUND* sound, double stamp)
{
    if (output_ == Output::None)
        return Status::Uninitialized;
    if (!sound || sound->engine != this || !sound->pcm)
        return Status::InvalidParam;
    if (index != FMOD_CHANNEL_FREE && (index < 0 || index >= channelCount()))
        return Status::InvalidParam;

    wakeOutput();
    std::vector<std::shared_ptr<const Pcm>> graveyard; // freed after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked(stamp, graveyard);
    if (index == FMOD_CHANNEL_FREE) {
        auto free = std::find(channelVoice_.begin(), channelVoice_.end(), -1);
        if (free == channelVoice_.end())
            return Status::NoFreeChannel;
        index = static_cast<int>(free - channelVoice_.begin());
    }
    if (channelVoice_[index] >= 0)
        stopVoiceLocked(channelVoice_[index], stamp); // fades out where the new one starts
    const int slot = takeSlotLocked();
    MixVoice& v = voices_[slot];
    v = MixVoice{};
    v.samples = sound->pcm->samples.data();
    v.length = sound->pcm->frames();
    VoiceInfo& info = voiceInfo_[slot];
    if (info.pcm)
        graveyard.push_back(std::move(info.pcm));
    info = VoiceInfo{};
    info.pcm = sound->pcm;
    info.sound = sound;
    info.channel = index;
    info.startStamp = stamp;
    info.inUse = true;
    channelVoice_[index] = slot;
    return Status::Ok;
}

Status Engine::releaseSound(FMOD_SOUND* sound, double stamp)
{
    if (!sound)
        return Status::InvalidParam;
    if (sound->engine == this) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t slot = 0; slot < voiceInfo_.size(); slot++) {
            VoiceInfo& info = voiceInfo_[slot];
            if (!info.inUse || info.sound != sound)
                continue;
            // Released the moment it started: never heard. A start the device has not
            // taken yet (it stood still) still sounds from its start to its release,
            // placed as any start: the last note of a melody keeps its length.
            if (voices_[slot].startFrame == kNoFrame && stamp <= info.startStamp)
                voices_[slot].finished = true;
            else
                stopVoiceLocked(static_cast<int>(slot), stamp);
            info.sound = nullptr;
        }
        liveSounds_.erase(sound);
    }
    delete sound;
    return Status::Ok;
}

void Engine::setMasterVolume(float volume)
{
    std::lock_guard<std::mutex> lock(mutex_);
    volume_ = volume;
}

float Engine::masterVolume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return volume_;
}

void Engine::setStampedStarts(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stamped_ = on;
}

const FMOD_SOUND* Engine::soundOnChannel(int index)
{
    std::vector<std::shared_ptr<const Pcm>> graveyard;
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= channelCount())
        return nullptr;
    reapLocked(monotonicSeconds(), graveyard);
    const int slot = channelVoice_[index];
    return slot >= 0 ? voiceInfo_[slot].sound : nullptr;
}

double Engine::startLatency()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.latency();
}

Status Engine::wake()
{
    if (output_ == Output::None)
        return Status::Uninitialized;
    wakeOutput();
    return Status::Ok;
}

void Engine::wakeOutput()
{
    if (output_ == Output::Device)
        device_.wake();
}

bool Engine::soundingLocked() const
{
    for (size_t slot = 0; slot < voices_.size(); slot++)
        if (voiceInfo_[slot].inUse && !voices_[slot].finished)
            return true;
    return false;
}

bool Engine::outputSounding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return soundingLocked();
}

void Engine::outputRunning(bool running)
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = running;
    if (!running) {
        // What was placed on the closed stream is gone with it: a note cut by a lost server
        // does not resume mid-sample on the next stream. Starts not placed yet are kept.
        for (MixVoice& v : voices_)
            if (v.startFrame != kNoFrame)
                v.finished = true;
    }
    // Each open is a session of its own: its buffers come on a new time line, and its
    // latency comes from its own first buffer.
    session_ = OutputSession(sampleRate());
}

void Engine::mix(int16_t* out, int frames, const BufferTime& time)
{
    if (frames <= 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const double jump = session_.onBuffer(time, streamFrame_, frames, earliestWaitingLocked(), soundingLocked());
    trace_.buffer(time.askedAt, streamFrame_, frames, session_.heardAt());
    if (jump != 0)
        trace_.clockRestart(time.askedAt, jump);
    for (size_t slot = 0; slot < voices_.size(); slot++) {
        MixVoice& v = voices_[slot];
        const VoiceInfo& info = voiceInfo_[slot];
        if (v.finished || !info.inUse)
            continue;
        if (v.startFrame == kNoFrame) {
            v.startFrame = stamped_ ? session_.place(info.startStamp) : streamFrame_;
            trace_.start(info.startStamp, info.channel, v.startFrame);
        }
        if (info.stopStamp >= 0 && v.stopFrame == kNoFrame)
            v.stopFrame = std::max(placeFrameLocked(info.stopStamp, streamFrame_), v.startFrame);
    }
    mixVoices(voices_.data(), voices_.size(), masterGain(volume_), kFadeFrames, streamFrame_, out, frames);
    streamFrame_ += frames;
}

// The earliest call of the starts not placed yet, -1 for none (with stamping off, none
// waits for a time of its own).
double Engine::earliestWaitingLocked() const
{
    double earliest = -1;
    if (!stamped_)
        return earliest;
    for (size_t slot = 0; slot < voices_.size(); slot++) {
        const VoiceInfo& info = voiceInfo_[slot];
        if (info.inUse && !voices_[slot].finished && voices_[slot].startFrame == kNoFrame)
            earliest = (earliest < 0) ? info.startStamp : std::min(earliest, info.startStamp);
    }
    return earliest;
}

int64_t Engine::placeFrameLocked(double stamp, int64_t bufferStart) const
{
    if (!stamped_)
        return bufferStart; // the next buffer's edge
    return session_.frameFor(stamp);
}

void Engine::reapLocked(double now, std::vector<std::shared_ptr<const Pcm>>& graveyard)
{
    for (size_t slot = 0; slot < voices_.size(); slot++) {
        MixVoice& v = voices_[slot];
        VoiceInfo& info = voiceInfo_[slot];
        if (!info.inUse)
            continue;
        if (!running_ && !v.finished) {
            // Nothing mixes: a voice ends when it would have ended on a device.
            const double latency = session_.started() ? session_.latency() : latencyWithoutBuffers();
            const double end = (info.stopStamp >= 0) ? info.stopStamp + static_cast<double>(kFadeFrames) / sampleRate()
                                                     : info.startStamp + static_cast<double>(v.length) / sampleRate();
            v.finished = now >= end + latency;
        }
        if (!v.finished)
            continue;
        if (info.channel >= 0 && channelVoice_[info.channel] == static_cast<int>(slot))
            channelVoice_[info.channel] = -1;
        graveyard.push_back(std::move(info.pcm));
        info = VoiceInfo{};
    }
}

int Engine::takeSlotLocked()
{
    int oldestFading = -1;
    for (size_t slot = 0; slot < voiceInfo_.size(); slot++) {
        const VoiceInfo& info = voiceInfo_[slot];
        if (!info.inUse)
            return static_cast<int>(slot);
        if (info.channel < 0 && (oldestFading < 0 || info.stopStamp < voiceInfo_[oldestFading].stopStamp))
            oldestFading = static_cast<int>(slot);
    }
    // Every slot is busy: cut the voice that began fading first. There are more slots than
    // channels, so some voice is fading.
    return oldestFading;
}

void Engine::stopVoiceLocked(int slot, double stamp)
{
    VoiceInfo& info = voiceInfo_[slot];
    if (info.stopStamp < 0)
        info.stopStamp = stamp;
    if (info.channel >= 0 && channelVoice_[info.channel] == slot)
        channelVoice_[info.channel] = -1;
    info.channel = -1;
}

} // namespace audio
