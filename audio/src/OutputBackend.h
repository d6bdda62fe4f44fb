#ifndef AUDIO_OUTPUTBACKEND_H
#define AUDIO_OUTPUTBACKEND_H

// The audio calls the output device makes, behind a small interface: SDL's (makeSdlOutput)
// in the program, a fake in the tests. Every call but the callback is made by the device's
// keeper thread alone (OutputDevice.h); any of them may block as long as a sound server
// does not answer.

#include <cstdint>
#include <memory>
#include <string>

namespace audio {

// What the driver says of an open device.
enum class DeviceStatus {
    Playing,
    Paused,
    Stopped, // the driver gave it up: its server is gone
    Unknown  // no device, or a driver that does not say
};

class OutputBackend
{
public:
    // Fills `bytes` bytes of interleaved 16-bit stereo; called on the driver's own thread.
    using Callback = void (*)(void* userdata, uint8_t* stream, int bytes);

    virtual ~OutputBackend() = default;
    // Starts the audio subsystem (connects to the sound server); false with the reason.
    virtual bool startSubsystem(std::string& error) = 0;
    // Stops it (and with it any connection to a server).
    virtual void stopSubsystem() = 0;
    // The driver the subsystem started with, or "".
    virtual std::string driver() = 0;
    // The rate of the output the driver plays to by default, or 0 when it does not say.
    virtual int defaultRate() = 0;
    // Opens the device, paused, at `rate` with buffers of `frames`; gives the frames of the
    // buffers it calls back with, or 0 with the reason.
    virtual int open(int rate, int frames, Callback callback, void* userdata, std::string& error) = 0;
    // Starts or pauses the callbacks of the open device.
    virtual void pause(bool paused) = 0;
    virtual DeviceStatus status() = 0;
    // Closes the open device; waits for a callback that runs. SDL's drivers that call back
    // on SDL's own thread take up to three buffers: the one being waited for, then two that
    // SDL sleeps for the sound to drain.
    virtual void close() = 0;
};

// SDL's audio (SDL 2's device calls, underneath SDL 1.2). Its subsystem is started on its
// own, not counted among SDL's subsystems, so that SDL_Quit at exit never waits for a server.
std::shared_ptr<OutputBackend> makeSdlOutput();

} // namespace audio

#endif
