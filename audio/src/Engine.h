#ifndef AUDIO_ENGINE_H
#define AUDIO_ENGINE_H

// The engine behind the C interface: channels, voices, the sound cache and the output.
//
// Threads and data races. Three threads meet here: the main thread, which calls the public
// functions; the output's thread (PipeWire's data thread, or SDL's audio thread), which
// calls mix() through the device callback; and the device's keeper thread (OutputDevice.h),
// which opens and closes the device and calls outputSounding() and outputRunning().
//  - Everything mix() reads or writes (voices_, voiceInfo_, channelVoice_, volume_,
//    streamFrame_, session_, running_, stamped_, trace_) is guarded by mutex_. mix() holds
//    it for its whole run; the other threads touch those fields only while they hold mutex_
//    too, and the private helpers that expect it held have names ending in "Locked".
//  - mix() never allocates or frees: the voice arrays and the trace's records are sized
//    once in init() (the trace is written by shutdown(), once the device is closed), and a
//    voice reads its samples through a raw pointer whose owner, a shared_ptr kept beside
//    the voice, is only copied or dropped by the main thread under the lock. A finished
//    voice is only marked by mix(); the main thread reaps it later and lets its
//    shared_ptr go after unlocking. So releasing a sound while a voice still fades it
//    out cannot free memory that mix() reads: the voice's own reference keeps it.
//  - The sound cache and the set of live sounds belong to the main thread alone; mix()
//    never sees them.
//  - Opening and closing the device happen while no callback can run (before the device is
//    started, and through its close, which waits for a running callback), on the keeper
//    thread, never on the main thread (after start-up): a sound server that is slow to
//    answer never holds the window.
//  - Prefetched files are decoded on the prefetch thread, and the SoundFont loads on a
//    thread of the MIDI renderer's own (see Prefetcher.h and MidiRenderer.h). Neither thread
//    touches anything here, and neither is ever waited for at exit: a file that blocks
//    (a FIFO, a hung network mount) may hold them, and they are left to end alone. The
//    main thread need not wait for them either: isReady() tells whether createSound would.
// The test command runs the engine's tests under ThreadSanitizer (build-tsan/, with SDL's
// audio thread or a fake device's mixing). Should FluidSynth ever load a SoundFont through libgomp, which is
// not instrumented, tests/tsan.supp says which entry to add.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AudioEngine.h"
#include "Loader.h"
#include "Mixer.h"
#include "OutputDevice.h"
#include "OutputSession.h"
#include "Pcm.h"
#include "Prefetcher.h"
#include "Status.h"
#include "Trace.h"

namespace audio {
class Engine;
}

struct FMOD_CHANNELGROUP {
    audio::Engine* engine;
};

// A sound: its samples in shared ownership (voices that still fade it out keep them).
struct FMOD_SOUND {
    audio::Engine* engine; // null once its system is released
    std::shared_ptr<const audio::Pcm> pcm;
    std::string path;
};

namespace audio {

class Engine : public OutputClient
{
public:
    // Buffers the benchmarks mix as the owner (Output::Manual); a device gets its driver's
    // own (OutputCapabilities::frames).
    static constexpr int kBufferFrames = 256;
    // The exit's waits, all told (shutdown: the prefetch thread's, the fade's, the device's
    // close): a close request ends the program within 100 ms, SDL's own shut-down included.
    static constexpr double kExitSeconds = 0.08;
    static constexpr int kFadeFrames = 220;      // 5 ms: replaced or released voices
    static constexpr int kMaxChannels = 1024;
    static constexpr int kMaxFadingVoices = 64;  // voices fading out, beside one per channel
    // Names the file of the output trace (see Trace.h), written at shutdown.
    static constexpr const char* kTraceVariable = "TONARELLE_AUDIO_TRACE";
    static constexpr size_t kTraceRecords = 1 << 18; // about 25 minutes of 256-frame buffers

    enum class Output {
        None,   // not initialised
        Device, // the device's keeper runs: mix() is called while its device plays
        Manual, // the owner calls mix() (tests, simulations)
        Silent  // no keeper could start: voices end by the clock, nothing is heard
    };

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Main thread. Sets up `channels` channel indices and starts the output device (or,
    // with openDevice false, waits for mix() calls from the owner); traces the output when
    // the environment names a file in kTraceVariable. NoOutput when the device did not open
    // within OutputDevice::kStartWaitSeconds (it is tried again when a sound comes).
    // Not callback-safe.
    Status init(int channels, bool openDevice);
    // Main thread. Fades out what still sounds, closes the device, writes the trace; sounds
    // still alive become inert. Waits kExitSeconds at most, whatever the device does. Not
    // callback-safe.
    void shutdown();

    // Main thread. Loads a whole file (cached by path, size and modification time).
    // Not callback-safe.
    Status createSound(const char* path, FMOD_SOUND** sound);
    // Main thread. Queues a file to be loaded on the prefetch thread (MIDI once the
    // SoundFont has loaded); createSound of that path then takes the result. Not callback-safe.
    Status prefetch(const char* path);
    // Main thread. Whether createSound of `path` would return at once, without waiting for
    // the prefetch thread or the SoundFont: the file is cached, or its prefetch is done, or
    // createSound fails at once (no such file, no system). A file neither cached nor queued
    // is queued, as prefetch() does. Never waits. Not callback-safe.
    bool isReady(const char* path);
    // Main thread. Starts `sound` on `index` (replacing what plays there) or on a free
    // channel for FMOD_CHANNEL_FREE, placed at `stamp` plus the start latency. Not callback-safe.
    Status playSound(int index, FMOD_SOUND* sound, double stamp);
    // Main thread. Fades the sound out on every channel from `stamp` (plus the start
    // latency), then frees the handle; a start not placed yet still sounds until then,
    // unless it was made at `stamp` itself. Not callback-safe.
    Status releaseSound(FMOD_SOUND* sound, double stamp);

    // Main thread. A sound is likely soon: a resting device opens now. Not callback-safe.
    Status wake();

    // Main thread. Master volume, stored as given; mixing treats values below 0 as 0.
    // Not callback-safe.
    void setMasterVolume(float volume);
    float masterVolume();
    FMOD_CHANNELGROUP* masterGroup() { return &master_; }

    // Main thread. With stamping off, a start goes to the next buffer's edge instead of its
    // stamped frame (kept for comparison in benchmarks). Not callback-safe.
    void setStampedStarts(bool on);

    // The mixing function: fills `frames` frames of interleaved stereo at `out`, the buffer
    // asked for at `time.askedAt` and heard at `time.heardAt` (when the device tells; else
    // the engine models it). Callback-safe (it is the callback).
    void mix(int16_t* out, int frames, const BufferTime& time);
    // The same for a device that tells only when it asked (tests and benchmarks).
    void mix(int16_t* out, int frames, double askedAt) { mix(out, frames, BufferTime{askedAt, -1}); }

    // The device's side (see OutputDevice.h): mixOutput is the callback; the other two are
    // called by the device's keeper thread (or by tests that play the device).
    void mixOutput(int16_t* out, int frames, const BufferTime& time) override { mix(out, frames, time); }
    // Whether a voice may still sound. Not callback-safe.
    bool outputSounding() override;
    // The device starts (its buffers come on a new time line) or stops taking buffers (voices
    // then end by the clock). Not callback-safe.
    void outputRunning(bool running) override;

    // Main thread, for tests and benchmarks. Not callback-safe.
    Output output() const { return output_; }
    int channelCount() const { return static_cast<int>(channelVoice_.size()); }
    // The sound playing on a channel index, null when it is free.
    const FMOD_SOUND* soundOnChannel(int index);
    // Seconds between a start call and its first frame entering the stream (0 until the
    // first buffer was mixed).
    double startLatency();
    size_t cachedFileCount() const { return cache_.size(); }
    // Files decoded so far, on either thread. Callback-safe.
    int decodedFileCount() const { return prefetcher_.decodedCount(); }

private:
    // What the main thread keeps beside each MixVoice.
    struct VoiceInfo {
        std::shared_ptr<const Pcm> pcm; // keeps the samples alive while the voice may sound
        const FMOD_SOUND* sound = nullptr;
        int channel = -1;               // -1 once replaced or released (fading out)
        double startStamp = 0;
        double stopStamp = -1;          // < 0: no stop asked
        bool inUse = false;
    };
    struct CacheEntry {
        FileStamp stamp;
        std::shared_ptr<const Pcm> pcm;
    };
    // Main thread: a sound is coming, so the device is opened if it rests. Not callback-safe.
    void wakeOutput();
    bool soundingLocked() const;

    void fadeOutEverything(double until);
    double earliestWaitingLocked() const;
    int64_t placeFrameLocked(double stamp, int64_t bufferStart) const;
    void reapLocked(double now, std::vector<std::shared_ptr<const Pcm>>& graveyard);
    int takeSlotLocked();
    void stopVoiceLocked(int slot, double stamp);

    Output output_ = Output::None;
    FMOD_CHANNELGROUP master_;
    Prefetcher prefetcher_; // decodes files, and holds the MIDI renderer
    std::unordered_map<std::string, CacheEntry> cache_;
    std::unordered_set<FMOD_SOUND*> liveSounds_;

    OutputDevice device_;

    std::mutex mutex_;
    bool running_ = false;          // the device takes buffers (else voices end by the clock)
    std::vector<MixVoice> voices_;
    std::vector<VoiceInfo> voiceInfo_;
    std::vector<int> channelVoice_; // slot playing on each channel index, -1 when free
    float volume_ = 1.0f;
    bool stamped_ = true;
    int64_t streamFrame_ = 0;       // first frame of the next buffer to mix
    OutputSession session_{kDefaultSampleRate}; // where starts go; made again at each open
    OutputTrace trace_;
};

} // namespace audio

struct FMOD_SYSTEM {
    audio::Engine engine;
};

#endif
