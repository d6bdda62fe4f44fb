#ifndef AUDIO_OUTPUTDEVICE_H
#define AUDIO_OUTPUTDEVICE_H

// SDL's audio device, kept by a thread of its own so that the main thread never waits for
// the sound server:
//  - it is opened when a sound is coming (wake()), and closed after a rest with nothing
//    sounding, so that the server can suspend the sink and the sound card can sleep;
//  - when the server goes away (SDL marks the device lost or, with SDL's PipeWire driver,
//    which tells nothing, the callbacks stop), it is closed, said once on stderr, and
//    opened again at the next sound once a server answers.
// Every SDL audio call is made by one thread at a time: the caller of start() before the
// keeper thread exists, then the keeper thread, then the caller of stop() after joining it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace audio {

// The engine side of the device.
class OutputClient
{
public:
    virtual ~OutputClient() = default;
    // The callback: fills `frames` frames of interleaved stereo, asked for at `time`.
    virtual void mixOutput(int16_t* out, int frames, double time) = 0;
    // Keeper thread: whether any voice may still sound (the device is then kept open).
    virtual bool outputSounding() = 0;
    // Keeper thread: the device starts or stops taking buffers.
    virtual void outputRunning(bool running) = 0;
};

class OutputDevice
{
public:
    static constexpr double kRestSeconds = 3.0;   // silent this long: the device is closed
    static constexpr double kLostSeconds = 0.5;   // no callback this long: the server is gone
    static constexpr double kStartSeconds = 5.0;  // the same for a stream not flowing yet
    static constexpr int kFlowingCallbacks = 3;   // callbacks that show a stream flows
    static constexpr double kRetrySeconds = 1.0;  // between two tries while no server answers

    OutputDevice() = default;
    ~OutputDevice() { stop(); }
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // Main thread, once, before any sound is made. Chooses the rate everything runs at
    // (setSampleRate: the default output's own when it is 48 kHz), opens the device now,
    // asking for `frames` at a time (0: the driver's default), and starts the keeper
    // thread. False, after one line on stderr, when no device opens: the client is then
    // silent until a later wake() finds one. Not callback-safe.
    bool start(OutputClient* client, int frames);
    // Main thread. A sound is coming: the device is opened if it is closed. Never blocks on
    // the device. Not callback-safe.
    void wake();
    // Main thread. Closes the device and ends the keeper thread. Not callback-safe.
    void stop();

    // Frames a driver is asked for at a time unless start() was given a number. Any thread.
    static constexpr int kPipeWireFrames = 256; // 5.8 ms
    static constexpr int kOtherFrames = 512;    // 11.6 ms
    static int defaultFrames(const std::string& driver);

    // Whether a stream whose driver tells nothing of a lost server has been silent too
    // long: `callbacks` callbacks since it opened at `openedAt`, the last at `lastCallback`
    // (0: none). A stream that has not flowed yet may be slow to start (a sound card or a
    // headset waking), not gone. Any thread.
    static bool silentTooLong(double now, double openedAt, double lastCallback, int callbacks);

    // Callback-safe. Device opens so far (the first included) and device losses seen.
    int opens() const { return opens_.load(); }
    int losses() const { return losses_.load(); }

private:
    static void callback(void* self, uint8_t* stream, int len);
    void keep();
    bool startSubsystem();
    bool open();
    void close(bool lost);
    bool lost(double now) const;

    OutputClient* client_ = nullptr;
    int frames_ = 0;
    bool subsystemUp_ = false;   // SDL's audio subsystem (the server connection)
    bool noDriver_ = false;      // the subsystem could not start: no driver to try again
    bool open_ = false;          // written under mutex_ by the thread that opens or closes
    bool restful_ = false;       // closed after a rest (not the disk or dummy driver)
    bool silentSaid_ = false;    // "playing silently" was said and "back" not yet
    bool watchCallbacks_ = false; // the driver tells nothing when its server goes
    double openedAt_ = 0;
    std::atomic<double> lastCallback_{0};
    std::atomic<int> callbacks_{0}; // since the device opened
    std::atomic<int> opens_{0};
    std::atomic<int> losses_{0};

    std::thread keeper_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    double wokenAt_ = -1;        // last wake(), monotonic seconds
    double retryAt_ = 0;         // no new try before this
};

} // namespace audio

#endif
