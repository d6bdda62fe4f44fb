#ifndef AUDIO_ENGINE_H
#define AUDIO_ENGINE_H

// The engine behind the C interface: it starts and stops the output and fades out what
// sounds at the exit, over three parts of its own:
//  - the sound bank (SoundBank.h): the cache, the live sounds and the prefetcher; main
//    thread only;
//  - the voices (Voices.h): one record a voice, the channel map, the mix and the reaping;
//    the callback's side, under the audio lock;
//  - the output device (OutputDevice.h), owned by its keeper thread.
//
// Threads. Three meet here: the main thread, which calls the public functions; the output's
// thread (PipeWire's data thread, or SDL's audio thread), which calls mix() through the
// device callback; and the device's keeper thread, which opens and closes the device and
// calls outputSounding() and outputRunning(). Everything the callback touches is in Voices,
// under its lock. Opening and closing the device happen while no callback can run (before
// the device is started, and through its close, which waits for a running callback), on the
// keeper thread, never on the main thread (after start-up): a sound server that is slow to
// answer never holds the window. Prefetched files are decoded on the prefetch thread, and the
// SoundFont loads on a thread of the MIDI renderer's own (see Prefetcher.h and
// MidiRenderer.h); neither is ever waited for at exit. The test command runs the engine's
// tests under ThreadSanitizer (build-tsan/, with SDL's audio thread or a fake device's
// mixing). Should FluidSynth ever load a SoundFont through libgomp, which is not
// instrumented, tests/tsan.supp says which entry to add.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "OutputDevice.h"
#include "OutputSession.h"
#include "SoundBank.h"
#include "Status.h"
#include "Voices.h"

namespace audio {

class Engine : public OutputClient
{
public:
    // Buffers the benchmarks mix as the owner (Output::Manual); a device gets its driver's
    // own (OutputCapabilities::frames).
    static constexpr int kBufferFrames = 256;
    static constexpr int kMaxChannels = 1024;
    static constexpr int kMaxFadingVoices = 64;  // voices fading out, beside one per channel
    // Names the file of the output trace (see Trace.h), written at shutdown.
    static constexpr const char* kTraceVariable = "TONARELLE_AUDIO_TRACE";
    static constexpr size_t kTraceRecords = 1 << 18; // about 25 minutes of 256-frame buffers

    // Who mixes, as init() set it up: the engine's own layer. Whether the device plays now is
    // the keeper's OutputState (OutputDevice::state()), which this does not repeat.
    enum class Output {
        None,     // not initialised
        Device,   // the device's keeper runs: mix() is called while its device plays
        Manual,   // the owner calls mix() (tests, simulations)
        NoKeeper  // the keeper thread could not start: voices end by the clock, nothing is heard
    };

    Engine() = default;
    ~Engine() { shutdown(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Main thread. Sets up `channels` channel indices and starts the output device (or,
    // with openDevice false, waits for mix() calls from the owner); traces the output when
    // the environment names a file in kTraceVariable. NoOutput when the device did not open
    // within kStartWaitSeconds (it is tried again when a sound comes).
    // Not callback-safe.
    Status init(int channels, bool openDevice);
    // Main thread. Fades out what still sounds, closes the device, writes the trace; sounds
    // still alive become inert. Waits kExitSeconds (OutputTimes.h) at most, whatever the
    // device does. Not callback-safe.
    void shutdown();

    // Main thread. Loads a whole file (cached by path, size and modification time).
    // Not callback-safe.
    Status createSound(const char* path, Sound** sound);
    // Main thread. Queues a file to be loaded on the prefetch thread (MIDI once the
    // SoundFont has loaded); createSound of that path then takes the result. Not callback-safe.
    Status prefetch(const char* path);
    // Main thread. Whether createSound of `path` would return at once, without waiting for
    // the prefetch thread or the SoundFont: the file is cached, or its prefetch is done, or
    // createSound fails at once (no such file, no system). A file neither cached nor queued
    // is queued, as prefetch() does. Never waits. Not callback-safe.
    bool isReady(const char* path);
    // Main thread. Starts `sound` on `index` (replacing what plays there) or on a free
    // channel for kAnyChannel, placed at `stamp` plus the start latency. Not callback-safe.
    Status playSound(int index, Sound* sound, double stamp);
    // Main thread. Fades the sound out on every channel from `stamp` (plus the start
    // latency), then deletes it; a start not placed yet still sounds until then, unless it
    // was made at `stamp` itself. An inert sound (its engine shut down) is only deleted.
    // Not callback-safe.
    Status releaseSound(Sound* sound, double stamp);

    // Main thread. A sound is likely soon: a resting device opens now. Not callback-safe.
    Status wake();

    // Main thread. Master volume, stored as given; mixing treats values below 0 as 0.
    // Not callback-safe.
    void setMasterVolume(float volume) { voices_.setVolume(volume); }
    float masterVolume() { return voices_.volume(); }

    // Main thread. With stamping off, a start goes to the next buffer's edge instead of its
    // stamped frame (kept for comparison in benchmarks). Not callback-safe.
    void setStampedStarts(bool on) { voices_.setStampedStarts(on); }

    // The mixing function: fills `frames` frames of interleaved stereo at `out`, the buffer
    // asked for at `time.askedAt` and heard at `time.heardAt` (when the device tells; else
    // the engine models it). Callback-safe (it is the callback).
    void mix(int16_t* out, int frames, const BufferTime& time) { voices_.mix(out, frames, time); }
    // The same for a device that tells only when it asked (tests and benchmarks).
    void mix(int16_t* out, int frames, double askedAt) { mix(out, frames, BufferTime{askedAt, -1}); }

    // The device's side (see OutputDevice.h): mixOutput is the callback; the other two are
    // called by the device's keeper thread (or by tests that play the device).
    void mixOutput(int16_t* out, int frames, const BufferTime& time) override { mix(out, frames, time); }
    // Whether a voice may still sound. Not callback-safe.
    bool outputSounding() override { return voices_.sounding(); }
    // The device starts (its buffers come on a new time line) or stops taking buffers (voices
    // then end by the clock). Not callback-safe.
    void outputRunning(bool running) override;

    // Main thread, for tests and benchmarks. Not callback-safe.
    Output output() const { return output_; }
    int channelCount() const { return voices_.channelCount(); }
    // The sound playing on a channel index, null when it is free.
    const Sound* soundOnChannel(int index) { return voices_.soundOn(index, monotonicSeconds()); }
    // Seconds between a start call and its first frame entering the stream (0 until the
    // first buffer was mixed).
    double startLatency() { return voices_.startLatency(); }
    size_t cachedFileCount() const { return bank_ ? bank_->cachedFileCount() : 0; }
    // Files decoded so far, on either thread. Callback-safe.
    int decodedFileCount() const { return bank_ ? bank_->decodedFileCount() : 0; }

private:
    // Main thread: a sound is coming, so the device is opened if it rests. Not callback-safe.
    void wakeOutput();
    // The bank at the output's rate, made once that is known (its SoundFont starts loading).
    void openBank();
    bool ownsSound(const Sound* sound) const { return bank_ && bank_->owns(sound); }
    // Fades every voice out and gives the device until `until` to play the fades.
    void fadeOutEverything(double until);

    Output output_ = Output::None;
    int rate_ = kDefaultSampleRate; // the output's, chosen when it starts
    std::unique_ptr<SoundBank> bank_; // made at init, at the output's rate; kept after shutdown
    Voices voices_;
    OutputDevice device_;
};

} // namespace audio

#endif
