#include "OutputDevice.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "Pcm.h"

namespace audio {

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

// Whether the user named SDL's drivers (before setOutputDefaults names ours): then SDL's
// audio alone plays.
bool userNamedSdlDriver()
{
    const char* named = std::getenv("SDL_AUDIODRIVER");
    return named && *named;
}

// SDL reads these hints from the environment when its audio starts (PipeWire's own stream
// reads the names too); what the user set is kept. They are set once, before any other
// thread runs (the environment is not safe to change beside readers). The stream is named in
// the desktop's volume mixer. Among SDL's drivers, which play where PipeWire's own stream
// cannot, its PipeWire driver comes first: through PipeWire's PulseAudio server the callback
// was held back for tens of milliseconds at times, and a stream opened on a suspended sink
// lost its first notes.
void setOutputDefaults()
{
    setenv("SDL_APP_NAME", "Tonarelle", 0);
    setenv("SDL_AUDIO_DEVICE_APP_NAME", "Tonarelle", 0);
    setenv("SDL_AUDIO_DEVICE_STREAM_NAME", "Piano", 0);
    setenv("SDL_AUDIO_DEVICE_STREAM_ROLE", "music", 0);
    setenv("PULSE_PROP", "media.role=music", 0);
    setenv("SDL_AUDIODRIVER", "pipewire,pulseaudio,alsa", 0);
}

std::chrono::steady_clock::time_point atSeconds(double seconds)
{
    using namespace std::chrono;
    return steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(seconds)));
}

} // namespace

// What the device and its keeper thread share. The keeper holds it as long as it runs, so
// a keeper left inside the driver at stop() still finds it.
struct OutputDevice::Core : OutputListener {
    std::shared_ptr<OutputBackend> backend;
    int frames = 0;

    // The callback's side: the client is let go at stop() under clientMutex, which the
    // callback holds while it mixes (and the keeper while it tells the client).
    std::mutex clientMutex;
    OutputClient* client = nullptr;
    std::atomic<int> callbacks{0}; // since the device opened
    std::atomic<double> lastCallback{0};

    // Requests and what the keeper publishes, under mutex.
    std::mutex mutex;
    std::condition_variable changed;
    long requests = 0;       // counts wake() and stop(), so that the keeper misses none
    double wokenAt = -1;
    bool stopping = false;
    int proposedRate = -1;   // the default output's, once the subsystem started (0: not told)
    int chosenRate = 0;      // the rate start() chose, 0 until then (never changed after)
    bool firstOpenDone = false;
    bool firstOpenOk = false;
    bool finished = false;   // the keeper has closed all and returns
    double busySince = -1;   // when the keeper went into the driver (-1 while it waits)
    int openFrames = 0;      // the open (or opening) device's buffer, 0 while none is
    OutputEvent event = OutputEvent::None; // what the stream said since the keeper looked
    std::string eventReason;
    std::atomic<OutputState> state{OutputState::NoOutputYet};

    // The keeper's own.
    OutputMachine machine;
    bool subsystemUp = false;
    bool deviceOpen = false;

    static void callback(void* self, uint8_t* stream, int bytes, const BufferTime& time);
    void outputEvent(OutputEvent event, const std::string& reason) override;
    void keep();
    void proposeRate();
    bool open(std::string& error);
    void close();
    void stopSubsystem();
    void setOpenFrames(int frames);
    bool sounding();
    void tellRunning(bool running);
    void publish();
};

double OutputDevice::stopWaitSeconds(int frames, int rate)
{
    if (frames <= 0 || rate <= 0)
        return kStopWaitSeconds;
    return std::max(kStopWaitSeconds, 3.0 * frames / rate + kStopMarginSeconds);
}

double OutputDevice::stopWaitSeconds() const
{
    if (!core_)
        return kStopWaitSeconds;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return stopWaitSeconds(core_->openFrames, core_->chosenRate);
}

OutputDevice::OutputDevice() = default;

bool OutputDevice::start(OutputClient* client, int frames, std::shared_ptr<OutputBackend> backend)
{
    const bool sdlOnly = userNamedSdlDriver();
    setOutputDefaults();
    silenceAlsa();
    core_ = std::make_shared<Core>();
    core_->backend = backend ? std::move(backend) : makeDesktopOutput(sdlOnly);
    core_->frames = frames;
    core_->client = client;
    try {
        keeper_ = std::thread([core = core_] { core->keep(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "AudioEngine: no audio output (cannot start its thread: %s): playing silently\n", e.what());
        core_.reset();
        setSampleRate(kDefaultSampleRate);
        return false;
    }
    // The rate the default output runs at, if the keeper finds it in time; sounds are made
    // at the rate chosen from now on.
    const auto deadline = atSeconds(monotonicSeconds() + kStartWaitSeconds);
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->changed.wait_until(lock, deadline, [&] { return core_->proposedRate >= 0; });
    const int rate = outputSampleRate(std::max(core_->proposedRate, 0));
    setSampleRate(rate);
    core_->chosenRate = rate;
    core_->changed.notify_all();
    core_->changed.wait_until(lock, deadline, [&] { return core_->firstOpenDone; });
    return core_->firstOpenOk;
}

void OutputDevice::wake()
{
    if (!core_)
        return;
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->wokenAt = monotonicSeconds();
    core_->requests++;
    // An open device is looked at often enough.
    if (core_->state.load() != OutputState::Playing)
        core_->changed.notify_all();
}

void OutputDevice::stop()
{
    if (!core_)
        return;
    const double called = monotonicSeconds();
    {
        std::lock_guard<std::mutex> lock(core_->clientMutex);
        core_->client = nullptr;
    }
    bool ended;
    {
        std::unique_lock<std::mutex> lock(core_->mutex);
        core_->stopping = true;
        core_->requests++;
        core_->changed.notify_all();
        // Long enough for the device to close, so that the keeper is not left inside SDL
        // while the process goes on to quit SDL and end. A keeper that has been inside the
        // driver longer than that is waiting for a server that does not answer: it is not
        // waited for at all.
        const double wait = stopWaitSeconds(core_->openFrames, core_->chosenRate);
        const bool stuck = core_->busySince >= 0 && called - core_->busySince > wait;
        ended = !stuck && core_->changed.wait_until(lock, atSeconds(called + wait), [&] { return core_->finished; });
    }
    if (ended)
        keeper_.join();
    else
        keeper_.detach(); // inside the driver, waiting for a server: it ends on its own, or with the process
    core_.reset();
}

OutputState OutputDevice::state() const
{
    return core_ ? core_->state.load() : OutputState::Ended;
}

void OutputDevice::Core::callback(void* self, uint8_t* stream, int bytes, const BufferTime& time)
{
    auto* core = static_cast<Core*>(self);
    core->lastCallback.store(monotonicSeconds(), std::memory_order_relaxed);
    core->callbacks.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(core->clientMutex);
    if (core->client)
        core->client->mixOutput(reinterpret_cast<int16_t*>(stream), bytes / static_cast<int>(sizeof(int16_t) * kOutputChannels),
                                time);
    else
        std::memset(stream, 0, static_cast<size_t>(bytes));
}

// A loss outweighs a start: the keeper sees the last loss since it looked, else a start.
void OutputDevice::Core::outputEvent(OutputEvent said, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (said == OutputEvent::Streaming && event != OutputEvent::None)
        return;
    event = said;
    eventReason = reason;
    requests++;
    changed.notify_all();
}

bool OutputDevice::Core::sounding()
{
    std::lock_guard<std::mutex> lock(clientMutex);
    return client && client->outputSounding();
}

void OutputDevice::Core::tellRunning(bool running)
{
    std::lock_guard<std::mutex> lock(clientMutex);
    if (client)
        client->outputRunning(running);
}

// The first open is done once the machine has left Opening (an output that tells events
// completes its open later, with Streaming).
void OutputDevice::Core::publish()
{
    std::lock_guard<std::mutex> lock(mutex);
    const OutputState now = machine.state();
    state.store(now);
    if (!firstOpenDone && (now == OutputState::Playing || now == OutputState::Lost)) {
        firstOpenDone = true;
        firstOpenOk = now == OutputState::Playing;
    }
    changed.notify_all();
}

// The subsystem is started here, on the keeper, and the default output's rate read, for
// start() to choose the rate; the keeper then waits for that choice (start() makes it
// within kStartWaitSeconds, with or without this rate).
void OutputDevice::Core::proposeRate()
{
    std::string error;
    subsystemUp = backend->startSubsystem(this, error);
    const int rate = subsystemUp ? backend->defaultRate() : 0;
    std::unique_lock<std::mutex> lock(mutex);
    proposedRate = rate;
    changed.notify_all();
    changed.wait(lock, [&] { return chosenRate != 0 || stopping; });
}

bool OutputDevice::Core::open(std::string& error)
{
    // A server that went away leaves the subsystem's connection to it dead: the second try
    // starts the subsystem afresh.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!subsystemUp && !(subsystemUp = backend->startSubsystem(this, error)))
            return false;
        const int asked = frames > 0 ? frames : backend->capabilities().frames;
        setOpenFrames(asked); // stop() waits for a device being opened as for an open one
        const int obtained = backend->open(chosenRate, asked, callback, this, error);
        if (obtained > 0) {
            deviceOpen = true;
            setOpenFrames(obtained);
            callbacks.store(0);
            lastCallback.store(0);
            tellRunning(true);
            backend->pause(false);
            return true;
        }
        setOpenFrames(0);
        stopSubsystem();
    }
    return false;
}

void OutputDevice::Core::close()
{
    if (!deviceOpen)
        return;
    backend->close(); // waits for a running callback
    deviceOpen = false;
    setOpenFrames(0);
    tellRunning(false);
}

void OutputDevice::Core::setOpenFrames(int frames)
{
    std::lock_guard<std::mutex> lock(mutex);
    openFrames = frames;
}

void OutputDevice::Core::stopSubsystem()
{
    if (subsystemUp)
        backend->stopSubsystem();
    subsystemUp = false;
}

void OutputDevice::Core::keep()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        busySince = monotonicSeconds();
    }
    proposeRate();
    for (;;) {
        OutputView view;
        view.sounding = deviceOpen && sounding();
        view.status = deviceOpen ? backend->status() : DeviceStatus::Unknown;
        view.callbacks = callbacks.load(std::memory_order_relaxed);
        view.lastCallback = lastCallback.load(std::memory_order_relaxed);
        long seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            view.now = monotonicSeconds();
            view.wokenAt = wokenAt;
            view.stopping = stopping;
            view.event = event;
            view.reason = eventReason;
            event = OutputEvent::None;
            seen = requests;
        }
        const OutputStep step = machine.next(view);
        publish();
        switch (step) {
        case OutputStep::Open: {
            std::string error;
            const bool ok = open(error);
            machine.opened(monotonicSeconds(), ok, ok ? backend->capabilities() : OutputCapabilities{}, error);
            break;
        }
        case OutputStep::Rest:
            close();
            break;
        case OutputStep::Drop:
            close();
            stopSubsystem(); // its connection is gone with the server
            break;
        case OutputStep::End: {
            close();
            stopSubsystem();
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            changed.notify_all();
            return;
        }
        case OutputStep::Wait: {
            std::unique_lock<std::mutex> lock(mutex);
            const auto woken = [&] { return requests != seen; };
            busySince = -1;
            if (machine.lookAgainAt() == OutputMachine::kForever)
                changed.wait(lock, woken);
            else
                changed.wait_until(lock, atSeconds(machine.lookAgainAt()), woken);
            busySince = monotonicSeconds();
            break;
        }
        }
        const std::string message = machine.takeMessage();
        if (!message.empty())
            std::fputs(message.c_str(), stderr);
        publish();
    }
}

} // namespace audio
