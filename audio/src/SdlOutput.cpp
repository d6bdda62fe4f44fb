// SDL's audio behind OutputBackend, through SDL 2's device calls. The program's SDL 1.2 is
// sdl12-compat, which runs on SDL 2; SDL 2's own calls give the device's id (its status is
// then surely ours) and start the audio subsystem without counting it among SDL's
// subsystems, so that neither SDL_Quit at exit nor FluidSynth's list of SDL's devices
// touches it: the keeper thread alone does.
//
// Its policy is its own: SDL's hints, the drivers it tries and in what order, ALSA's own
// diagnostics silenced, and what each driver can do (sdlCapabilities).

#include <SDL.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "OutputBackend.h"
#include "OutputTimes.h"
#include "Pcm.h"
#include "Sdl2Declarations.h"

namespace audio {

namespace {

// SDL 2's audio calls, found in the SDL 2 that sdl12-compat loaded (or loaded here).
struct Sdl2Audio {
    int (*audioInit)(const char*) = nullptr;
    void (*audioQuit)() = nullptr;
    const char* (*currentDriver)() = nullptr;
    int (*defaultInfo)(char**, Sdl2AudioSpec*, int) = nullptr;
    uint32_t (*openDevice)(const char*, int, const Sdl2AudioSpec*, Sdl2AudioSpec*, int) = nullptr;
    void (*pauseDevice)(uint32_t, int) = nullptr;
    int (*deviceStatus)(uint32_t) = nullptr;
    void (*closeDevice)(uint32_t) = nullptr;
    const char* (*getError)() = nullptr;
    void (*free)(void*) = nullptr;
    void (*tlsCleanup)() = nullptr;
    bool found = false;

    Sdl2Audio()
    {
        void* sdl2 = dlopen(kSdl2Library, RTLD_NOW | RTLD_GLOBAL);
        if (!sdl2)
            return;
        find(sdl2, audioInit, "SDL_AudioInit");
        find(sdl2, audioQuit, "SDL_AudioQuit");
        find(sdl2, currentDriver, "SDL_GetCurrentAudioDriver");
        find(sdl2, defaultInfo, "SDL_GetDefaultAudioInfo");
        find(sdl2, openDevice, "SDL_OpenAudioDevice");
        find(sdl2, pauseDevice, "SDL_PauseAudioDevice");
        find(sdl2, deviceStatus, "SDL_GetAudioDeviceStatus");
        find(sdl2, closeDevice, "SDL_CloseAudioDevice");
        find(sdl2, getError, "SDL_GetError");
        find(sdl2, free, "SDL_free");
        find(sdl2, tlsCleanup, "SDL_TLSCleanup");
        // SDL_GetDefaultAudioInfo came with SDL 2.24: without it the rate is not known.
        found = audioInit && audioQuit && currentDriver && openDevice && pauseDevice && deviceStatus && closeDevice &&
                getError && free;
    }

    template <typename Function>
    static void find(void* library, Function& function, const char* name)
    {
        function = reinterpret_cast<Function>(dlsym(library, name));
    }
};

const Sdl2Audio& sdl2()
{
    static const Sdl2Audio calls;
    return calls;
}

// Among SDL's drivers, which play where PipeWire's own stream cannot, its PipeWire driver
// comes first: through PipeWire's PulseAudio server the callback was held back for tens of
// milliseconds at times, and a stream opened on a suspended sink lost its first notes.
constexpr const char* kDrivers = "pipewire,pulseaudio,alsa";

// ALSA writes its own diagnostics on stderr when it finds no sound card, before SDL
// reports the failure to us. Its error handler is silenced so that our one line is all
// that is said. The library stays loaded: SDL opens the same instance afterwards.
void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

void silenceAlsa()
{
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    if (void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL))
        if (auto setHandler = reinterpret_cast<int (*)(Handler)>(dlsym(alsa, "snd_lib_error_set_handler")))
            setHandler(quietAlsaError);
}

// SDL reads the stream's names from the environment when its audio starts; what the user
// set there is kept (`names` holds it then). They are set before any other thread runs (the
// environment is not safe to change beside readers; a variable already there is not
// touched). The PulseAudio driver takes the stream's role from PULSE_PROP.
void setSdlHints(const StreamNames& names)
{
    setenv("SDL_APP_NAME", names.app.c_str(), 0);
    setenv("SDL_AUDIO_DEVICE_APP_NAME", names.app.c_str(), 0);
    setenv("SDL_AUDIO_DEVICE_STREAM_NAME", names.stream.c_str(), 0);
    setenv("SDL_AUDIO_DEVICE_STREAM_ROLE", names.role.c_str(), 0);
    setenv("PULSE_PROP", ("media.role=" + names.role).c_str(), 0);
}

// SDL's audio is one per process: the keeper of an engine that ended may still be inside
// it (closing, or waiting for a server) when the next engine's keeper starts. The subsystem
// is owned under this lock from its start to its stop, on the owner's thread.
std::mutex& subsystemOwner()
{
    static std::mutex owner;
    return owner;
}

class SdlOutput : public OutputBackend
{
public:
    SdlOutput(const StreamNames& names, const std::string& drivers) : drivers_(drivers.empty() ? kDrivers : drivers)
    {
        setSdlHints(names);
        silenceAlsa();
    }

    bool startSubsystem(OutputListener*, std::string& error) override
    {
        if (!sdl2().found) {
            error = "SDL 2's audio calls are not there";
            return false;
        }
        if (!owner_.owns_lock())
            owner_.lock();
        if (sdl2().audioInit(drivers_.c_str()) == 0) // tries each of the list in turn
            return true;
        error = sdl2().getError();
        if (sdl2().tlsCleanup)
            sdl2().tlsCleanup();
        owner_.unlock();
        return false;
    }

    void stopSubsystem() override
    {
        if (!owner_.owns_lock())
            return;
        sdl2().audioQuit();
        // What SDL keeps for this thread, which SDL did not start (its error text): freed
        // with the subsystem, or it would be lost when the thread ends.
        if (sdl2().tlsCleanup)
            sdl2().tlsCleanup();
        owner_.unlock();
    }

    OutputCapabilities capabilities() override { return sdlCapabilities(driver()); }

    int defaultRate() override
    {
        if (!sdl2().defaultInfo)
            return 0;
        char* name = nullptr;
        Sdl2AudioSpec spec = {};
        if (sdl2().defaultInfo(&name, &spec, 0) != 0)
            return 0;
        sdl2().free(name);
        return spec.freq;
    }

    int open(int rate, int frames, Callback callback, void* userdata, std::string& error) override
    {
        Sdl2AudioSpec wanted = {};
        wanted.freq = rate;
        wanted.format = AUDIO_S16SYS;
        wanted.channels = kOutputChannels;
        wanted.samples = static_cast<uint16_t>(frames);
        wanted.callback = &SdlOutput::trampoline;
        wanted.userdata = this;
        callback_ = callback;
        userdata_ = userdata;
        Sdl2AudioSpec obtained = {};
        // No change allowed: SDL converts to exactly this format if the device differs.
        device_ = sdl2().openDevice(nullptr, 0, &wanted, &obtained, 0);
        if (device_ == 0) {
            error = sdl2().getError();
            return 0;
        }
        return obtained.samples;
    }

    void pause(bool paused) override
    {
        if (device_)
            sdl2().pauseDevice(device_, paused ? 1 : 0);
    }

    DeviceStatus status() override
    {
        if (!device_)
            return DeviceStatus::Unknown;
        switch (sdl2().deviceStatus(device_)) {
        case kSdl2AudioStopped: return DeviceStatus::Stopped;
        case kSdl2AudioPlaying: return DeviceStatus::Playing;
        case kSdl2AudioPaused: return DeviceStatus::Paused;
        }
        return DeviceStatus::Unknown;
    }

    void close() override
    {
        if (device_)
            sdl2().closeDevice(device_);
        device_ = 0;
    }

private:
    // The driver the subsystem started with, or "".
    static std::string driver()
    {
        const char* name = sdl2().found ? sdl2().currentDriver() : nullptr;
        return name ? name : "";
    }

    // SDL tells only when it asks: the engine models when the buffer is heard.
    static void trampoline(void* self, uint8_t* stream, int bytes)
    {
        auto* output = static_cast<SdlOutput*>(self);
        output->callback_(output->userdata_, stream, bytes, BufferTime{monotonicSeconds(), -1});
    }

    const std::string drivers_; // tried in order
    std::unique_lock<std::mutex> owner_{subsystemOwner(), std::defer_lock};
    uint32_t device_ = 0;
    Callback callback_ = nullptr;
    void* userdata_ = nullptr;
};

} // namespace

// SDL tells nothing of a server that goes but through its PulseAudio driver's status;
// through its PipeWire driver only callbacks that stop tell it.
OutputCapabilities sdlCapabilities(const std::string& driver)
{
    OutputCapabilities can;
    // Through the PulseAudio driver 256 frames broke off far more often than 512 (16 gaps
    // against 2 in 36 s of music); the disk and dummy drivers sleep whole milliseconds
    // between buffers, and at 256 frames took them 11 % fast. Only the PipeWire driver gets
    // 256 (5.3 ms at 48 kHz).
    can.frames = (driver == "pipewire") ? 256 : kLargestBufferFrames;
    can.canRest = driver != "disk" && driver != "dummy";
    can.silenceIsLoss = driver == "pipewire";
    can.throughServer = driver == "pipewire" || driver == "pulseaudio";
    can.closeBuffers = kSdlCloseBuffers;
    can.closeMarginSeconds = kSdlCloseMarginSeconds;
    return can;
}

std::shared_ptr<OutputBackend> makeSdlOutput(const StreamNames& names, const std::string& drivers)
{
    return std::make_shared<SdlOutput>(names, drivers);
}

} // namespace audio
