#ifndef AUDIO_VOICES_H
#define AUDIO_VOICES_H

// The voices and their mixing: the callback's side of the engine. One record a voice (what
// the mixer plays, the samples it keeps alive, its sound, channel and stamps), the map from
// channel indices to voices, the master volume, the stream's position, the session that
// places starts, and the output trace.
//
// All of it is guarded by one lock, the audio lock. mix() (the device's callback) holds it
// for its whole run; every public function takes it too, and the private helpers that expect
// it held have names ending in "Locked" (channelCount() alone reads without it: the map is
// sized only by the main thread, which calls it). mix() never allocates or frees:
// the records and the trace are sized once in setUp(), and a voice reads its samples through
// a raw pointer whose owner, the shared_ptr in the same record, is only copied or dropped
// by the main thread, and dropped after unlocking. A voice's end is marked by the mixer when
// it plays it out, or by endLocked(); the main thread reaps ended voices later. So releasing a
// sound while a voice still fades it out cannot free memory that mix() reads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Mixer.h"
#include "OutputSession.h"
#include "OutputTimes.h"
#include "Pcm.h"
#include "SoundBank.h"
#include "Status.h"
#include "Trace.h"

namespace audio {

// The channel index that asks play() for any free channel.
constexpr int kAnyChannel = -1;

struct Voice : MixVoice {
    std::shared_ptr<const Pcm> pcm; // keeps the samples alive while the voice may sound
    const Sound* sound = nullptr;
    int channel = -1;               // -1 once replaced or released (fading out)
    double startStamp = 0;
    double stopStamp = -1;          // < 0: no stop asked
    bool inUse = false;
};

class Voices
{
public:
    // Main thread, before any mixing: `channels` channel indices and as many voices more
    // that may fade out beside them, at `rate`. A voice that nothing mixes lasts its length
    // plus the latency of two buffers of `framesWithoutBuffers` until a buffer told the
    // latency. Not callback-safe.
    void setUp(int channels, int fadingVoices, int rate, int framesWithoutBuffers);
    // The rate the output chose, known once the device started (or failed to). Not
    // callback-safe.
    void setRate(int rate);
    // Main thread, after setUp: starts and buffers are recorded (see Trace.h).
    void traceTo(const char* path, size_t records);
    // Main thread: every voice goes; gives the trace and the last session's latency.
    void clear(OutputTrace& trace, double& latency);

    // Main thread. Starts `sound` on `index` (replacing what plays there, which fades out
    // from `stamp`) or, for kAnyChannel, on a free channel. Not callback-safe.
    Status play(int index, const Sound& sound, double stamp);
    // Main thread. Fades out every voice of `sound` from `stamp`; they no longer name it.
    void release(const Sound* sound, double stamp);
    // Main thread. Every voice fades out from the next buffer on (a voice not heard yet
    // ends at once).
    void fadeOutAll(double stamp);
    // Main thread: whether waiting lets a fade be heard: some voice sounds on a device that
    // takes buffers and whose next buffer is not overdue at `now` (kOverdueSeconds).
    bool fadeAudible(double now);

    void setVolume(float volume);
    float volume();
    // With stamping off, a start goes to the next buffer's edge instead of its stamped
    // frame (kept for comparison in benchmarks). Chosen here, once, not in each buffer.
    void setStampedStarts(bool on);

    // Main thread. The sound on a channel index, null when it is free (ended voices are
    // reaped at `now` first).
    const Sound* soundOn(int index, double now);
    int channelCount() const { return static_cast<int>(channelVoice_.size()); }
    double startLatency();

    // Keeper thread: whether any voice may still sound.
    bool sounding();
    // Keeper thread: the output starts taking buffers at `rate` on a new time line, or
    // stops (voices then end by the clock).
    void outputRunning(bool running, int rate);

    // The callback: fills `frames` frames of interleaved stereo. Callback-safe.
    void mix(int16_t* out, int frames, const BufferTime& time);

private:
    using MixFn = void (Voices::*)(int16_t* out, int frames, const BufferTime& time);
    // One buffer: the starts and stops that have no frame yet are placed on their stamped
    // frame or (Stamped false) on the buffer's edge, then the voices are mixed.
    template <bool Stamped>
    void mixLocked(int16_t* out, int frames, const BufferTime& time);
    template <bool Stamped>
    double earliestWaitingLocked() const;

    bool soundingLocked() const;
    void endLocked(Voice& voice) { voice.finished = true; }
    void reapLocked(double now, std::vector<std::shared_ptr<const Pcm>>& graveyard);
    int takeSlotLocked();
    void stopVoiceLocked(int slot, double stamp);

    std::mutex mutex_; // the audio lock
    std::vector<Voice> voices_;
    std::vector<int> channelVoice_; // slot playing on each channel index, -1 when free
    int framesWithoutBuffers_ = 0;
    int rate_ = kDefaultSampleRate;
    // The voices' own view of the output: whether buffers come (else voices end by the clock).
    // Only this, not the keeper's OutputState: mixing and reaping need nothing more.
    bool takingBuffers_ = false;
    float volume_ = 1.0f;
    MixFn mix_ = &Voices::mixLocked<true>;
    int64_t streamFrame_ = 0;       // first frame of the next buffer to mix
    OutputSession session_{kDefaultSampleRate}; // where starts go; made again at each open
    OutputTrace trace_;
};

} // namespace audio

#endif
