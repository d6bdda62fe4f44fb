#ifndef AUDIO_OUTPUTDEVICE_H
#define AUDIO_OUTPUTDEVICE_H

// The audio device, owned by a thread of its own, the keeper, so that no other thread ever
// waits for a sound server:
//  - every audio call (OutputBackend) is made on the keeper thread, from the subsystem's
//    start to its stop; the other threads post requests (wake, stop) and never wait more
//    than kStartWaitSeconds or stopWaitSeconds() (the times: OutputTimes.h);
//  - the keeper follows OutputMachine: the device is opened when a sound is coming, closed
//    after a rest with nothing sounding (the server can suspend the sink and the sound card
//    sleep), and when the server goes away it is closed, said once on stderr, and opened
//    again at the next sound once a server answers;
//  - the output's rate is fixed once, by whichever comes first: the keeper, from the default
//    output's rate once the subsystem has started, or start() at kStartWaitSeconds, with
//    the default rate; the keeper never waits for the main thread;
//  - at stop, a keeper still inside the driver (a server that does not answer) is left
//    there, with what it uses: the process may end meanwhile.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "OutputBackend.h"
#include "OutputMachine.h"
#include "OutputTimes.h"
#include "Pcm.h"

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
    // stop()'s wait for the device as it is now: open, opening or none: kDeviceStopSeconds, or
    // longer when the open device's close may take longer (OutputCapabilities::closeWaitSeconds).
    // Main thread.
    double stopWaitSeconds() const;

    OutputDevice();
    ~OutputDevice() { stop(); }
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // Main thread, once, before any sound is made and before any other thread runs (the
    // desktop's backend sets SDL's hints in the environment as it is made). Starts the keeper
    // on `backend` (the desktop's when null, as the environment chooses: makeDesktopOutput),
    // which starts the subsystem and opens the device asking for `frames` at a time (0: the
    // driver's default). The output's rate is fixed by the time it returns (see rate()).
    // True when the device opened within kStartWaitSeconds; false when it did not (yet): the
    // client is silent until it does. Not callback-safe.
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
    // Frames a second of the output, every open of it: the default output's own when it is
    // 48 kHz and known within kStartWaitSeconds of start() (outputSampleRate), else
    // kDefaultSampleRate. Fixed before the first buffer is asked for, and never changed after,
    // stop() included. Callback-safe; on any other thread
    // once start() has returned.
    int rate() const;

private:
    struct Core; // shared with the keeper thread, which may outlive the device
    std::shared_ptr<Core> core_;
    std::thread keeper_;
    int stoppedRate_ = kDefaultSampleRate; // rate() once stop() let the keeper go
};

} // namespace audio

#endif
