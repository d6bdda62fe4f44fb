#include "Voices.h"

#include <algorithm>
#include <utility>

namespace audio {

void Voices::setUp(int channels, int fadingVoices, int rate, int framesWithoutBuffers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    voices_.assign(static_cast<size_t>(channels + fadingVoices), Voice{});
    channelVoice_.assign(static_cast<size_t>(channels), -1);
    rate_ = rate;
    framesWithoutBuffers_ = framesWithoutBuffers;
}

void Voices::setRate(int rate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
}

void Voices::traceTo(const char* path, size_t records)
{
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.open(path, records);
}

void Voices::clear(OutputTrace& trace, double& latency)
{
    std::vector<Voice> gone; // their samples are let go after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(gone, voices_);
    channelVoice_.clear();
    std::swap(trace, trace_);
    latency = session_.latency();
}

Status Voices::play(int index, const Sound& sound, double stamp)
{
    std::vector<std::shared_ptr<const Pcm>> graveyard; // freed after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    if (index != kAnyChannel && (index < 0 || index >= channelCount()))
        return Status::InvalidParam;
    reapLocked(stamp, graveyard);
    if (index == kAnyChannel) {
        auto free = std::find(channelVoice_.begin(), channelVoice_.end(), -1);
        if (free == channelVoice_.end())
            return Status::NoFreeChannel;
        index = static_cast<int>(free - channelVoice_.begin());
    }
    if (channelVoice_[index] >= 0)
        stopVoiceLocked(channelVoice_[index], stamp); // fades out where the new one starts
    const int slot = takeSlotLocked();
    Voice& v = voices_[slot];
    if (v.pcm)
        graveyard.push_back(std::move(v.pcm));
    v = Voice{};
    v.samples = sound.pcm->samples.data();
    v.length = sound.pcm->frames();
    v.pcm = sound.pcm;
    v.sound = &sound;
    v.channel = index;
    v.startStamp = stamp;
    v.inUse = true;
    channelVoice_[index] = slot;
    return Status::Ok;
}

void Voices::release(const Sound* sound, double stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t slot = 0; slot < voices_.size(); slot++) {
        Voice& v = voices_[slot];
        if (!v.inUse || v.sound != sound)
            continue;
        // Released the moment it started: never heard. A start the device has not taken
        // yet (it stood still) still sounds from its start to its release, placed as any
        // start: the last note of a melody keeps its length.
        if (v.startFrame == kNoFrame && stamp <= v.startStamp)
            endLocked(v);
        else
            stopVoiceLocked(static_cast<int>(slot), stamp);
        v.sound = nullptr;
    }
}

void Voices::fadeOutAll(double stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t slot = 0; slot < voices_.size(); slot++) {
        Voice& v = voices_[slot];
        if (!v.inUse || v.finished)
            continue;
        stopVoiceLocked(static_cast<int>(slot), stamp);
        // Never heard, its start not placed or not reached by the stream yet: nothing to
        // fade (waiting for its start would only hold the exit back a latency).
        if (v.startFrame == kNoFrame || v.startFrame >= streamFrame_ || !takingBuffers_)
            endLocked(v);
        else
            v.stopFrame = std::min(v.stopFrame, streamFrame_);
    }
}

bool Voices::fadeAudible(double now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return soundingLocked() && takingBuffers_ && !session_.overdue(now);
}

void Voices::setVolume(float volume)
{
    std::lock_guard<std::mutex> lock(mutex_);
    volume_ = volume;
}

float Voices::volume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return volume_;
}

void Voices::setStampedStarts(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mix_ = on ? &Voices::mixLocked<true> : &Voices::mixLocked<false>;
}

const Sound* Voices::soundOn(int index, double now)
{
    std::vector<std::shared_ptr<const Pcm>> graveyard;
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= channelCount())
        return nullptr;
    reapLocked(now, graveyard);
    const int slot = channelVoice_[index];
    return slot >= 0 ? voices_[slot].sound : nullptr;
}

double Voices::startLatency()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.latency();
}

bool Voices::sounding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return soundingLocked();
}

void Voices::outputRunning(bool running, int rate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    takingBuffers_ = running;
    rate_ = rate;
    if (!running) {
        // What was placed on the closed stream is gone with it: a note cut by a lost server
        // does not resume mid-sample on the next stream. Starts not placed yet are kept.
        for (Voice& v : voices_)
            if (v.inUse && v.startFrame != kNoFrame)
                endLocked(v);
    }
    // Each open is a session of its own: its buffers come on a new time line, and its
    // latency comes from its own first buffer.
    session_ = OutputSession(rate);
}

void Voices::mix(int16_t* out, int frames, const BufferTime& time)
{
    if (frames <= 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    (this->*mix_)(out, frames, time);
}

template <bool Stamped>
void Voices::mixLocked(int16_t* out, int frames, const BufferTime& time)
{
    const double jump =
        session_.onBuffer(time, streamFrame_, frames, earliestWaitingLocked<Stamped>(), soundingLocked());
    trace_.buffer(time.askedAt, streamFrame_, frames, session_.heardAt());
    if (jump != 0)
        trace_.clockRestart(time.askedAt, jump);
    for (Voice& v : voices_) {
        if (v.finished || !v.inUse)
            continue;
        if (v.startFrame == kNoFrame) {
            v.startFrame = Stamped ? session_.place(v.startStamp) : streamFrame_;
            trace_.start(v.startStamp, v.channel, v.startFrame);
        }
        if (v.stopStamp >= 0 && v.stopFrame == kNoFrame)
            v.stopFrame = std::max(Stamped ? session_.frameFor(v.stopStamp) : streamFrame_, v.startFrame);
    }
    mixVoices(voices_.data(), voices_.size(), masterGain(volume_), kFadeFrames, streamFrame_, out, frames);
    streamFrame_ += frames;
}

// The earliest call of the starts not placed yet, -1 for none (with stamping off, none
// waits for a time of its own).
template <bool Stamped>
double Voices::earliestWaitingLocked() const
{
    double earliest = -1;
    if (!Stamped)
        return earliest;
    for (const Voice& v : voices_)
        if (v.inUse && !v.finished && v.startFrame == kNoFrame)
            earliest = (earliest < 0) ? v.startStamp : std::min(earliest, v.startStamp);
    return earliest;
}

bool Voices::soundingLocked() const
{
    for (const Voice& v : voices_)
        if (v.inUse && !v.finished)
            return true;
    return false;
}

void Voices::reapLocked(double now, std::vector<std::shared_ptr<const Pcm>>& graveyard)
{
    for (size_t slot = 0; slot < voices_.size(); slot++) {
        Voice& v = voices_[slot];
        if (!v.inUse)
            continue;
        if (!takingBuffers_ && !v.finished) {
            // Nothing mixes: a voice ends when it would have ended on a device.
            const double latency =
                session_.started() ? session_.latency() : 2 * (static_cast<double>(framesWithoutBuffers_) / rate_);
            const double end = (v.stopStamp >= 0) ? v.stopStamp + static_cast<double>(kFadeFrames) / rate_
                                                  : v.startStamp + static_cast<double>(v.length) / rate_;
            if (now >= end + latency)
                endLocked(v);
        }
        if (!v.finished)
            continue;
        if (v.channel >= 0 && channelVoice_[v.channel] == static_cast<int>(slot))
            channelVoice_[v.channel] = -1;
        graveyard.push_back(std::move(v.pcm));
        v = Voice{};
    }
}

int Voices::takeSlotLocked()
{
    int oldestFading = -1;
    for (size_t slot = 0; slot < voices_.size(); slot++) {
        const Voice& v = voices_[slot];
        if (!v.inUse)
            return static_cast<int>(slot);
        if (v.channel < 0 && (oldestFading < 0 || v.stopStamp < voices_[oldestFading].stopStamp))
            oldestFading = static_cast<int>(slot);
    }
    // Every slot is busy: cut the voice that began fading first. There are more slots than
    // channels, so some voice is fading.
    return oldestFading;
}

void Voices::stopVoiceLocked(int slot, double stamp)
{
    Voice& v = voices_[slot];
    if (v.stopStamp < 0)
        v.stopStamp = stamp;
    if (v.channel >= 0 && channelVoice_[v.channel] == slot)
        channelVoice_[v.channel] = -1;
    v.channel = -1;
}

} // namespace audio
