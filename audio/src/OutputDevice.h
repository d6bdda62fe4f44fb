#ifndef AUDIO_OUTPUTDEVICE_H
#define AUDIO_OUTPUTDEVICE_H

// The audio device, owned by a thread of its own, the keeper, so that no other thread ever
// waits for a sound server:
//  - every audio call (OutputBackend) is made on the keeper thread, from the subsystem's
//    start to its stop; the other threads post requests (wake, stop) and never wait more
//    than kStartWaitSeconds or stopWaitSeconds();
//  - the keeper follows OutputMachine: the device is opened when a sound is coming, closed
//    after a rest with nothing sounding (the server can suspend the sink and the sound card
//    sleep), and when the server goes away it is closed, said once on stderr, and opened
//    again at the next sound once a server answers;
//  - at stop, a keeper still inside the driver (a server that does not answer) is left
//    there, with what it uses: the process may end meanwhile.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "OutputBackend.h"
#include "OutputMachine.h"

namespace audio {

// The engine side of the device.
class OutputClient
{
public:
    virtual ~OutputClient() = default;
    // The callback: fills `frames` frames of interleaved stereo, the buffer of those times.
    virtual void mixOutput(int16_t* out, int frames, const BufferTime& time) = 0;
    // Keeper thread: whether any voice may still sound (the device is then kept open).
    virtual bool outputSounding() = 0;
    // Keeper thread: the device starts or stops taking buffers.
    virtual void outputRunning(bool running) = 0;
};

class OutputDevice
{
public:
    // How long start() waits for the default output's rate and the first open, and stop()
    // for the keeper to close the device and end (at least kStopWaitSeconds, and three of
    // the open device's buffers and kStopMarginSeconds: see OutputBackend::close); after
    // that they go on without it.
    static constexpr double kStartWaitSeconds = 0.1;
    static constexpr double kStopWaitSeconds = 0.03;
    static constexpr double kStopMarginSeconds = 0.01;
    // stop()'s wait for an open device of `frames` frames a buffer at `rate`, or for none
    // (frames 0). Any thread.
    static double stopWaitSeconds(int frames, int rate);
    // stop()'s wait for the device as it is now: open, opening or none. Main thread.
    double stopWaitSeconds() const;

    // The largest buffer a driver is asked for (SDL's other than PipeWire's; see
    // OutputCapabilities::frames). Any thread.
    static constexpr int kOtherFrames = 512; // 11.6 ms at 44.1 kHz

    OutputDevice();
    ~OutputDevice() { stop(); }
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // Main thread, once, before any sound is made and before any other thread runs (it sets
    // the driver's defaults in the environment). Starts the keeper on `backend` (the
    // desktop's when null: PipeWire's own, else SDL's; SDL's alone when the user names a
    // driver in SDL_AUDIODRIVER), which starts the subsystem and opens the device asking for
    // `frames` at a time (0: the driver's default). Chooses the rate everything runs at
    // (setSampleRate: the default output's own when it is 48 kHz and known within
    // kStartWaitSeconds). True when the device opened within that time; false when it did
    // not (yet): the client is silent until it does. Not callback-safe.
    bool start(OutputClient* client, int frames, std::shared_ptr<OutputBackend> backend = nullptr);
    // Main thread. A sound is coming: the device is opened if it is closed. Never waits.
    // Not callback-safe.
    void wake();
    // Main thread. Closes the device and ends the keeper, waiting for it until
    // stopWaitSeconds() after the call (a keeper still inside the driver then is left to
    // end alone); no callback reaches the client after it returns. Not callback-safe.
    void stop();
    // The keeper's state, as last published. Any thread, callback-safe.
    OutputState state() const;

private:
    struct Core; // shared with the keeper thread, which may outlive the device
    std::shared_ptr<Core> core_;
    std::thread keeper_;
};

} // namespace audio

#endif
