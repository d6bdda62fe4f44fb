#ifndef AUDIO_OUTPUTBACKEND_H
#define AUDIO_OUTPUTBACKEND_H

// The audio calls the output device makes, behind a small interface: PipeWire's own stream
// API and SDL's audio (makeDesktopOutput) in the program, fakes in the tests. Every call but
// the callback and the events is made by the device's keeper thread alone (OutputDevice.h);
// any of SDL's may block as long as a sound server does not answer.

#include <cstdint>
#include <memory>
#include <string>

#include "OutputSession.h"

namespace audio {

// What the driver says of an open device.
enum class DeviceStatus {
    Playing,
    Paused,
    Stopped, // the driver gave it up: its server is gone
    Unknown  // no device, or a driver that does not say
};

// What a stream says of itself, as it happens, on a thread of its backend's.
enum class OutputEvent {
    None,
    Streaming,   // an open has completed: the stream runs
    Unconnected, // its server is gone (a crash, a restart)
    Error        // the server refused or dropped the stream
};

// What the device may count on, once the subsystem has started (it depends on the driver).
struct OutputCapabilities {
    int frames = 512;           // the buffer to ask for
    bool canRest = true;        // closing it lets the sink suspend (not a file, where a reopen
                                // starts the file again; not the no-sound driver)
    bool tellsEvents = false;   // says Streaming, Unconnected and Error itself: an open completes
                                // on Streaming, and callbacks that stop are a pause, not a loss
    bool silenceIsLoss = false; // tells nothing of its server: callbacks that stop for long
                                // mean it is gone
};

// Where a backend's events go: the device's keeper. Any thread.
class OutputListener
{
public:
    virtual ~OutputListener() = default;
    virtual void outputEvent(OutputEvent event, const std::string& reason) = 0;
};

class OutputBackend
{
public:
    // Fills `bytes` bytes of interleaved 16-bit stereo, the buffer with those times; called
    // on the driver's own thread.
    using Callback = void (*)(void* userdata, uint8_t* stream, int bytes, const BufferTime& time);

    virtual ~OutputBackend() = default;
    // Starts the audio subsystem (connects to the sound server); false with the reason.
    // Events go to `listener` from then on, until stopSubsystem.
    virtual bool startSubsystem(OutputListener* listener, std::string& error) = 0;
    // Stops it (and with it any connection to a server).
    virtual void stopSubsystem() = 0;
    // The driver the subsystem started with, or "".
    virtual std::string driver() = 0;
    virtual OutputCapabilities capabilities() = 0;
    // The rate of the output the driver plays to by default, or 0 when it does not say.
    virtual int defaultRate() = 0;
    // Opens the device, paused, at `rate` with buffers of `frames`; gives the frames of the
    // buffers it calls back with, or 0 with the reason. A backend that tells events may
    // complete the open later, with Streaming (or fail it with Unconnected or Error).
    virtual int open(int rate, int frames, Callback callback, void* userdata, std::string& error) = 0;
    // Starts or pauses the callbacks of the open device.
    virtual void pause(bool paused) = 0;
    virtual DeviceStatus status() = 0;
    // Closes the open device; no callback runs once it returns. SDL's drivers that call back
    // on SDL's own thread take up to three buffers: the one being waited for, then two that
    // SDL sleeps for the sound to drain.
    virtual void close() = 0;
};

// SDL's audio (SDL 2's device calls, underneath SDL 1.2). Its subsystem is started on its
// own, not counted among SDL's subsystems, so that SDL_Quit at exit never waits for a server.
std::shared_ptr<OutputBackend> makeSdlOutput();
// PipeWire's own stream API: a stream of the session's PipeWire server, placed by its clock.
std::shared_ptr<OutputBackend> makePipeWireOutput();
// The desktop's output: PipeWire's own when a PipeWire server answers (tried at each start of
// the subsystem), else SDL's; SDL's alone when `sdlOnly` (a driver the user named).
std::shared_ptr<OutputBackend> makeDesktopOutput(bool sdlOnly);

} // namespace audio

#endif
