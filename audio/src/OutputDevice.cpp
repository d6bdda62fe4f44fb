#include "OutputDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

namespace audio {

namespace {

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
    bool rateFixed = false;  // rate holds the output's rate, for good
    bool firstOpenDone = false;
    bool firstOpenOk = false;
    bool finished = false;   // the keeper has closed all and returns
    double busySince = -1;   // since when the keeper is inside the driver (-1 while it waits)
    double closeWait = 0;    // what the open (or opening) device's close may take, 0 while none is
    OutputEvent event = OutputEvent::None; // what the stream said since the keeper looked
    std::string eventReason;
    std::atomic<OutputState> state{OutputState::NoOutputYet};
    std::atomic<int> rate{kDefaultSampleRate}; // written once, under mutex, as it is fixed

    // The keeper's own.
    OutputMachine machine;
    bool subsystemUp = false;
    bool deviceOpen = false;

    static void callback(void* self, uint8_t* stream, int bytes, const BufferTime& time);
    void outputEvent(OutputEvent event, const std::string& reason) override;
    void keep();
    int fixRate(int wanted);
    bool open(std::string& error);
    void close();
    void stopSubsystem();
    void setCloseWait(double seconds);
    bool sounding();
    void tellRunning(bool running);
    void publish();
};

double OutputDevice::stopWaitSeconds() const
{
    if (!core_)
        return kDeviceStopSeconds;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return std::max(kDeviceStopSeconds, core_->closeWait);
}

OutputDevice::OutputDevice() = default;

bool OutputDevice::start(OutputClient* client, int frames, std::shared_ptr<OutputBackend> backend)
{
    core_ = std::make_shared<Core>();
    core_->backend = backend ? std::move(backend) : makeDesktopOutput();
    core_->frames = frames;
    core_->client = client;
    try {
        keeper_ = std::thread([core = core_] { core->keep(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "AudioEngine: no audio output (cannot start its thread: %s): playing silently\n", e.what());
        core_->fixRate(kDefaultSampleRate);
        core_.reset();
        return false;
    }
    bool opened;
    {
        std::unique_lock<std::mutex> lock(core_->mutex);
        core_->changed.wait_until(lock, atSeconds(monotonicSeconds() + kStartWaitSeconds),
                                  [&] { return core_->firstOpenDone; });
        opened = core_->firstOpenOk;
    }
    core_->fixRate(kDefaultSampleRate); // a keeper that has not fixed it by now plays at the default
    return opened;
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
        const double wait = std::max(kDeviceStopSeconds, core_->closeWait);
        const bool insideDriverTooLong = core_->busySince >= 0 && called - core_->busySince > wait;
        ended = !insideDriverTooLong && core_->changed.wait_until(lock, atSeconds(called + wait), [&] { return core_->finished; });
    }
    if (ended)
        keeper_.join();
    else
        keeper_.detach(); // inside the driver, waiting for a server: it ends on its own, or with the process
    stoppedRate_ = core_->rate.load();
    core_.reset();
}

OutputState OutputDevice::state() const
{
    return core_ ? core_->state.load() : OutputState::Ended;
}

// A callback reads core_ under clientMutex, which stop() takes before it lets core_ go.
int OutputDevice::rate() const
{
    return core_ ? core_->rate.load() : stoppedRate_;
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

// The first to ask fixes the rate: the keeper with the default output's own, or start()
// with the default once it waited kStartWaitSeconds; before the keeper opens at it (and
// calls back) or start() returns.
int OutputDevice::Core::fixRate(int wanted)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!rateFixed) {
        rateFixed = true;
        rate.store(wanted);
    }
    return rate.load();
}

bool OutputDevice::Core::open(std::string& error)
{
    // A server that went away leaves the subsystem's connection to it dead: the second try
    // starts the subsystem afresh.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!subsystemUp && !(subsystemUp = backend->startSubsystem(this, error)))
            return false;
        const OutputCapabilities can = backend->capabilities();
        const int at = rate.load();
        const int asked = frames > 0 ? frames : can.frames;
        setCloseWait(can.closeWaitSeconds(asked, at)); // stop() waits for a device being opened as for an open one
        const int obtained = backend->open(at, asked, callback, this, error);
        if (obtained > 0) {
            deviceOpen = true;
            setCloseWait(can.closeWaitSeconds(obtained, at));
            callbacks.store(0);
            lastCallback.store(0);
            tellRunning(true);
            backend->pause(false);
            return true;
        }
        setCloseWait(0);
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
    setCloseWait(0);
    tellRunning(false);
}

void OutputDevice::Core::setCloseWait(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    closeWait = seconds;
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
    {
        std::string error; // said by the open, which tries again
        subsystemUp = backend->startSubsystem(this, error);
        fixRate(outputSampleRate(subsystemUp ? backend->defaultRate() : 0));
    }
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
