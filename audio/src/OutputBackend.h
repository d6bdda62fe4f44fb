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
#include "OutputTimes.h"

namespace audio {

// What the driver says of an open device when asked: the driver's layer, one of the keeper's
// clues (beside the callbacks and the events), not the output's state (OutputState).
enum class DeviceStatus {
    Playing,
    Paused,
    Stopped, // the driver gave it up: its server is gone
    Unknown  // no device, or a driver that does not say
};

// What a stream says of itself, as it happens, on a thread of its backend's: the backend's
// layer, pushed to the keeper, which alone turns it into the output's state (OutputState).
enum class OutputEvent {
    None,
    Streaming,   // an open has completed: the stream runs
    Unconnected, // its server is gone (a crash, a restart)
    Error        // the server refused or dropped the stream
};

// What the device may count on, once the subsystem has started (it depends on the driver;
// these defaults while none has started).
struct OutputCapabilities {
    int frames = kLargestBufferFrames; // the buffer to ask for
    bool canRest = true;        // closing it lets the sink suspend (not a file, where a reopen
                                // starts the file again; not the no-sound driver)
    bool tellsEvents = false;   // says Streaming, Unconnected and Error itself: an open completes
                                // on Streaming, and callbacks that stop are a pause, not a loss
    bool silenceIsLoss = false; // tells nothing of its server: callbacks that stop for long
                                // mean it is gone
    bool throughServer = false; // plays through a sound server (PipeWire's, PulseAudio's)
    // What a close may take, beyond what it does at once: this many of the open device's
    // buffers, and closeMarginSeconds more.
    int closeBuffers = 0;
    double closeMarginSeconds = 0;

    // The longest a close of a device of `frames` frames a buffer at `rate` may take.
    double closeWaitSeconds(int frames, int rate) const
    {
        return (rate > 0 ? static_cast<double>(closeBuffers) * frames / rate : 0.0) + closeMarginSeconds;
    }
};

// How the stream is named in the desktop's volume mixer: SDL's settings
// (SDL_AUDIO_DEVICE_APP_NAME, _STREAM_NAME, _STREAM_ROLE), which the user may set in the
// environment, with ours where the user did not.
struct StreamNames {
    std::string app = "Tonarelle";
    std::string stream = "Piano";
    std::string role = "music"; // SDL's spelling; PipeWire capitalises its roles
};

// What the user chose for the output in the environment: the stream's names, and the SDL
// drivers named in SDL_AUDIODRIVER ("" when none: SDL then tries its own list, after
// PipeWire's own stream). Read by outputChoice(), on the main thread.
struct OutputChoice {
    StreamNames names;
    std::string sdlDrivers; // the drivers SDL tries, in order; "" for SdlOutput's own
    bool sdlOnly = false;   // SDL's audio alone plays (the user named its drivers)
};
OutputChoice outputChoice();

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
    // Closes the open device; no callback runs once it returns. It takes up to what the
    // capabilities say (OutputCapabilities::closeWaitSeconds).
    virtual void close() = 0;
};

// SDL's audio (SDL 2's device calls, underneath SDL 1.2), trying `drivers` in order ("": its
// own list). Made on the main thread before any other thread reads the environment: it sets
// SDL's hints there from `names`, where the user did not. Its subsystem is started on its
// own, not counted among SDL's subsystems, so that SDL_Quit at exit never waits for a server.
std::shared_ptr<OutputBackend> makeSdlOutput(const StreamNames& names, const std::string& drivers);
// What SDL's audio can do through `driver` (SDL's name of it: "pipewire", "pulseaudio", "alsa",
// "disk", "dummy"; "" for none). Any thread.
OutputCapabilities sdlCapabilities(const std::string& driver);
// PipeWire's own stream API: a stream of the session's PipeWire server, placed by its clock,
// named by `names`.
std::shared_ptr<OutputBackend> makePipeWireOutput(const StreamNames& names);
// What PipeWire's own stream can do. Any thread.
OutputCapabilities pipeWireCapabilities();
// The desktop's output: PipeWire's own when a PipeWire server answers (tried at each start of
// the subsystem), else SDL's; SDL's alone when the user named its drivers. Made on the main
// thread, as makeSdlOutput.
std::shared_ptr<OutputBackend> makeDesktopOutput(const OutputChoice& choice = outputChoice());

} // namespace audio

#endif
