#include "OutputDevice.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Pcm.h"

namespace audio {

double monotonicSeconds(); // Engine.cpp

namespace {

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

// SDL reads these hints from the environment when its audio starts; what the user set is
// kept. They are set once, before any other thread runs (the environment is not safe to
// change beside readers). The stream is named in the desktop's volume mixer, and PipeWire's
// own driver comes first, also for a server that appears later: through PipeWire's
// PulseAudio server the callback was held back for tens of milliseconds at times, and a
// stream opened on a suspended sink lost its first notes.
void setOutputDefaults()
{
    setenv("SDL_APP_NAME", "Tonarelle", 0);
    setenv("SDL_AUDIO_DEVICE_APP_NAME", "Tonarelle", 0);
    setenv("SDL_AUDIO_DEVICE_STREAM_NAME", "Piano", 0);
    setenv("SDL_AUDIO_DEVICE_STREAM_ROLE", "music", 0);
    setenv("PULSE_PROP", "media.role=music", 0);
    setenv("SDL_AUDIODRIVER", "pipewire,pulseaudio,alsa", 0);
}

// A function of SDL 2, which runs under SDL 1.2 (sdl12-compat); null without SDL 2.
template <typename Function>
Function sdl2Function(const char* name)
{
    void* sdl2 = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    return sdl2 ? reinterpret_cast<Function>(dlsym(sdl2, name)) : nullptr;
}

// SDL 2's device of SDL_OpenAudio is device 1. SDL 2 marks it stopped when the server
// drops it, although its callback goes on being called (with nothing heard); sdl12-compat
// does not pass that on. Without SDL 2 underneath only the callbacks are watched.
bool legacyDeviceStopped()
{
    using DeviceStatus = int (*)(uint32_t);
    static const DeviceStatus status = sdl2Function<DeviceStatus>("SDL_GetAudioDeviceStatus");
    constexpr uint32_t kLegacyDevice = 1;
    constexpr int kStopped = 0;
    return status && status(kLegacyDevice) == kStopped;
}

// The rate of the output SDL's driver plays to by default, or 0 when it does not say (the
// disk and dummy drivers).
int defaultOutputRate()
{
    using DefaultInfo = int (*)(char**, SDL_AudioSpec*, int);
    static const DefaultInfo info = sdl2Function<DefaultInfo>("SDL_GetDefaultAudioInfo");
    char* name = nullptr;
    SDL_AudioSpec spec;
    SDL_memset(&spec, 0, sizeof spec);
    if (!info || info(&name, &spec, 0) != 0)
        return 0;
    SDL_free(name);
    return spec.freq;
}

// The driver SDL's audio subsystem started with, or "".
std::string currentDriver()
{
    using CurrentDriver = const char* (*)();
    static const CurrentDriver current = sdl2Function<CurrentDriver>("SDL_GetCurrentAudioDriver");
    const char* name = current ? current() : nullptr;
    return name ? name : "";
}

} // namespace

int OutputDevice::defaultFrames(const std::string& driver)
{
    // Through SDL's PulseAudio driver 256 frames broke off far more often than 512 (16 gaps
    // against 2 in 36 s of music); SDL's disk and dummy drivers sleep whole milliseconds
    // between buffers, and at 256 frames took them 11 % fast. Only PipeWire's gets 256.
    return driver == "pipewire" ? kPipeWireFrames : kOtherFrames;
}

bool OutputDevice::start(OutputClient* client, int frames)
{
    client_ = client;
    frames_ = frames;
    setOutputDefaults();
    silenceAlsa();
    // Sounds are made at this rate from now on: it is chosen once.
    if (startSubsystem())
        setSampleRate(outputSampleRate(defaultOutputRate()));
    const bool opened = open();
    keeper_ = std::thread([this] { keep(); });
    return opened;
}

void OutputDevice::wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    wokenAt_ = monotonicSeconds();
    if (!open_)
        changed_.notify_all();
}

void OutputDevice::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (keeper_.joinable())
        keeper_.join();
    if (open_)
        close(false);
    if (subsystemUp_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystemUp_ = false;
    }
}

void OutputDevice::callback(void* self, uint8_t* stream, int len)
{
    auto* device = static_cast<OutputDevice*>(self);
    const double now = monotonicSeconds();
    device->lastCallback_.store(now, std::memory_order_relaxed);
    device->callbacks_.fetch_add(1, std::memory_order_relaxed);
    device->client_->mixOutput(reinterpret_cast<int16_t*>(stream),
                               len / static_cast<int>(sizeof(int16_t) * kOutputChannels), now);
}

bool OutputDevice::startSubsystem()
{
    if (!subsystemUp_ && !noDriver_) {
        // No driver at all (SDL_AUDIODRIVER names none that works) is nothing a server
        // could change, and a failed start is not tried again (each one also takes and
        // gives back SDL's event subsystem under the main thread).
        subsystemUp_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        noDriver_ = !subsystemUp_;
    }
    return subsystemUp_;
}

bool OutputDevice::open()
{
    std::string error;
    // A server that went away leaves SDL's connection to it dead: the second try starts the
    // audio subsystem afresh.
    for (int attempt = 0; attempt < 2 && !open_; attempt++) {
        if (!startSubsystem()) {
            error = SDL_GetError();
            break;
        }
        SDL_AudioSpec wanted;
        SDL_memset(&wanted, 0, sizeof wanted);
        wanted.freq = sampleRate();
        wanted.format = AUDIO_S16SYS;
        wanted.channels = kOutputChannels;
        const std::string driver = currentDriver();
        wanted.samples = static_cast<Uint16>(frames_ > 0 ? frames_ : defaultFrames(driver));
        wanted.callback = callback;
        wanted.userdata = this;
        // No "obtained" spec: SDL converts to exactly this format if the device differs.
        if (SDL_OpenAudio(&wanted, nullptr) == 0) {
            // Nothing to put to sleep behind a file or no device; reopening the disk
            // driver would also start its file again.
            restful_ = driver != "disk" && driver != "dummy";
            // SDL's PulseAudio driver marks the device lost, but also stops calling back
            // while the server asks for nothing (PulseAudio's null sink, for 2 s after a
            // stream opens): there, only the mark counts.
            watchCallbacks_ = driver == "pipewire";
            lastCallback_.store(0);
            callbacks_.store(0);
            client_->outputRunning(true);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                open_ = true;
                openedAt_ = monotonicSeconds();
                wokenAt_ = std::max(wokenAt_, openedAt_); // the rest counts from here at least
            }
            SDL_PauseAudio(0);
            opens_++;
            if (silentSaid_)
                std::fprintf(stderr, "AudioEngine: audio output back\n");
            silentSaid_ = false;
            return true;
        }
        error = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystemUp_ = false;
    }
    if (!silentSaid_) {
        std::fprintf(stderr, "AudioEngine: no audio output (%s): playing silently\n", error.c_str());
        silentSaid_ = true;
    }
    return false;
}

void OutputDevice::close(bool lost)
{
    SDL_CloseAudio(); // waits for a running callback
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    client_->outputRunning(false);
    if (lost) {
        losses_++;
        // Its connection is gone with it.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystemUp_ = false;
        if (!silentSaid_)
            std::fprintf(stderr, "AudioEngine: audio output lost: playing silently until it is back\n");
        silentSaid_ = true;
    }
}

bool OutputDevice::silentTooLong(double now, double openedAt, double lastCallback, int callbacks)
{
    const double heard = std::max(lastCallback, openedAt);
    return now - heard > (callbacks >= kFlowingCallbacks ? kLostSeconds : kStartSeconds);
}

bool OutputDevice::lost(double now) const
{
    if (watchCallbacks_ && silentTooLong(now, openedAt_, lastCallback_.load(std::memory_order_relaxed),
                                         callbacks_.load(std::memory_order_relaxed)))
        return true;
    return legacyDeviceStopped();
}

void OutputDevice::keep()
{
    using Seconds = std::chrono::duration<double>;
    constexpr double kWatchSeconds = 0.1; // how often an open device is looked at
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const double now = monotonicSeconds();
        const bool wanted = wokenAt_ >= 0 && now - wokenAt_ < kRestSeconds;
        if (open_) {
            if (lost(now)) {
                lock.unlock();
                close(true);
                lock.lock();
                retryAt_ = monotonicSeconds() + kRetrySeconds;
                continue;
            }
            if (!wanted && restful_) {
                lock.unlock();
                const bool sounding = client_->outputSounding();
                lock.lock();
                const bool stillRested = monotonicSeconds() - wokenAt_ >= kRestSeconds;
                if (!sounding && stillRested && !stopping_) {
                    lock.unlock();
                    close(false);
                    lock.lock();
                    continue;
                }
            }
            changed_.wait_for(lock, Seconds(kWatchSeconds));
        } else if (wanted && now >= retryAt_ && !noDriver_) {
            lock.unlock();
            const bool opened = open();
            lock.lock();
            if (!opened)
                retryAt_ = monotonicSeconds() + kRetrySeconds;
        } else if (wanted && !noDriver_) {
            changed_.wait_for(lock, Seconds(retryAt_ - now));
        } else {
            changed_.wait(lock);
        }
    }
}

} // namespace audio
