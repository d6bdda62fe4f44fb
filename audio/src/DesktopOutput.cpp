// The desktop's output: PipeWire's own stream API whenever a PipeWire server answers, SDL's
// audio otherwise (PulseAudio, ALSA), or SDL's alone when the user named one of its drivers.
// The choice is made at each start of the subsystem, so that a PipeWire server that appears
// (or comes back) is taken natively at the next sound. What the user set in the environment
// for the output is read here, once, and given to both backends.

#include <cstdlib>

#include "OutputBackend.h"

namespace audio {

namespace {

// A variable of the environment, or `fallback` where it is unset or empty.
std::string setting(const char* variable, const std::string& fallback)
{
    const char* value = std::getenv(variable);
    return (value && *value) ? value : fallback;
}

// Where the sound servers' sockets were looked for. A program started through sudo or su
// has no runtime folder, or root's: the user's own server is then out of reach, and SDL's
// last resort (ALSA, without a sound card of its own) says nothing of that.
std::string noServerReason()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return "XDG_RUNTIME_DIR is not set, so no sound server can be reached";
    return std::string("no sound server in ") + runtime;
}

class DesktopOutput : public OutputBackend
{
public:
    explicit DesktopOutput(const OutputChoice& choice)
        : pipeWire_(choice.sdlOnly ? nullptr : makePipeWireOutput(choice.names)),
          sdl_(makeSdlOutput(choice.names, choice.sdlDrivers))
    {
    }

    bool startSubsystem(OutputListener* listener, std::string& error) override
    {
        std::string notPipeWire;
        if (pipeWire_ && pipeWire_->startSubsystem(listener, notPipeWire)) {
            active_ = pipeWire_.get();
            return true;
        }
        active_ = sdl_.get();
        if (sdl_->startSubsystem(listener, error))
            return true;
        active_ = nullptr;
        explainNoServer(error);
        return false;
    }

    void stopSubsystem() override
    {
        if (active_)
            active_->stopSubsystem();
        active_ = nullptr;
    }

    OutputCapabilities capabilities() override { return active_ ? active_->capabilities() : OutputCapabilities{}; }
    int defaultRate() override { return active_ ? active_->defaultRate() : 0; }

    int open(int rate, int frames, Callback callback, void* userdata, std::string& error) override
    {
        if (!active_) {
            error = "no audio subsystem";
            return 0;
        }
        const int obtained = active_->open(rate, frames, callback, userdata, error);
        if (obtained == 0)
            explainNoServer(error);
        return obtained;
    }

    void pause(bool paused) override
    {
        if (active_)
            active_->pause(paused);
    }

    DeviceStatus status() override { return active_ ? active_->status() : DeviceStatus::Unknown; }

    void close() override
    {
        if (active_)
            active_->close();
    }

private:
    // An output that failed without any sound server answering says where they were looked
    // for, before what SDL's last driver said.
    void explainNoServer(std::string& error)
    {
        if (!pipeWire_ || active_ == pipeWire_.get())
            return; // SDL's driver was named (no server was looked for), or PipeWire answered
        if (sdl_->capabilities().throughServer)
            return; // a server answered SDL
        error = noServerReason() + (error.empty() ? "" : "; " + error);
    }

    std::shared_ptr<OutputBackend> pipeWire_; // null when SDL's driver was named
    std::shared_ptr<OutputBackend> sdl_;
    OutputBackend* active_ = nullptr; // the one whose subsystem runs
};

} // namespace

OutputChoice outputChoice()
{
    OutputChoice choice;
    const StreamNames ours;
    choice.names.app = setting("SDL_AUDIO_DEVICE_APP_NAME", ours.app);
    choice.names.stream = setting("SDL_AUDIO_DEVICE_STREAM_NAME", ours.stream);
    choice.names.role = setting("SDL_AUDIO_DEVICE_STREAM_ROLE", ours.role);
    choice.sdlDrivers = setting("SDL_AUDIODRIVER", "");
    choice.sdlOnly = !choice.sdlDrivers.empty();
    return choice;
}

std::shared_ptr<OutputBackend> makeDesktopOutput(const OutputChoice& choice)
{
    return std::make_shared<DesktopOutput>(choice);
}

} // namespace audio
