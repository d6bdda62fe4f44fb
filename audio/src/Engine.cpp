#include "Engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace audio {

Status Engine::init(int channels, bool withDevice)
{
    if (output_ != Output::None)
        return Status::InvalidParam; // initialised once
    if (channels <= 0 || channels > kMaxChannels)
        return Status::InvalidParam;
    // Where nothing mixes, a voice lasts as on a device whose buffers are the longest the
    // engine asks for, before any buffer told the latency.
    voices_.setUp(channels, kMaxFadingVoices, kDefaultSampleRate, kLargestBufferFrames);
    if (const char* tracePath = std::getenv(kTraceVariable))
        voices_.traceTo(tracePath, kTraceRecords);
    if (!withDevice) {
        output_ = Output::Manual;
        rate_ = kDefaultSampleRate;
        voices_.outputRunning(true, rate_);
        openBank();
        return Status::Ok;
    }
    // The device first: the desktop backend it makes sets SDL's audio hints in the
    // environment, which no other thread may read meanwhile, and it chooses the rate the
    // SoundFont renders at.
    const bool opened = device_.start(this, 0);
    rate_ = device_.rate();
    voices_.setRate(rate_);
    openBank();
    output_ = device_.state() == OutputState::Ended ? Output::NoKeeper : Output::Device;
    return opened ? Status::Ok : Status::NoOutput;
}

void Engine::shutdown()
{
    const double asked = monotonicSeconds();
    if (bank_)
        bank_->stopPrefetching(); // never joins a thread held by a file that blocks (see Prefetcher)
    if (output_ == Output::Device) {
        // One budget for the exit's waits: the fade gets what the device's close leaves.
        fadeOutEverything(asked + kExitSeconds - device_.stopWaitSeconds());
        device_.stop();
    }
    output_ = Output::None;
    if (bank_)
        bank_->releaseAll();
    OutputTrace trace;
    double latency;
    voices_.clear(trace, latency);
    if (!trace.write(rate_, latency))
        std::fprintf(stderr, "AudioEngine: cannot write the output trace\n");
}

void Engine::openBank()
{
    if (!bank_ || bank_->rate() != rate_)
        bank_ = std::make_unique<SoundBank>(this, rate_);
    bank_->preloadSoundFont(); // the SoundFont loads while the program starts
}

Status Engine::createSound(const char* path, Sound** sound)
{
    if (!sound)
        return Status::InvalidParam;
    *sound = nullptr;
    if (!path)
        return Status::InvalidParam;
    if (output_ == Output::None)
        return Status::Uninitialized;
    const Status result = bank_->create(path, *sound);
    if (result == Status::Ok)
        wakeOutput(); // a sound made is about to be played: the device opens meanwhile
    return result;
}

bool Engine::isReady(const char* path)
{
    if (!path || output_ == Output::None)
        return true; // createSound says so at once
    return bank_->isReady(path);
}

Status Engine::prefetch(const char* path)
{
    if (!path)
        return Status::InvalidParam;
    if (output_ == Output::None)
        return Status::Uninitialized;
    bank_->prefetch(path);
    return Status::Ok;
}

// Every voice fades out from the next buffer on, with the short fade of a replaced voice,
// and the device is given the time to play the fades, until `until`, while it takes
// buffers: a device that stands still (its next buffer overdue: a server stopped, or gone)
// is not waited for. A device that calls back in bursts (small buffers on a graph
// that runs large cycles) is waited for between them.
void Engine::fadeOutEverything(double until)
{
    const double asked = monotonicSeconds();
    voices_.fadeOutAll(asked);
    for (double now = asked; now < until && voices_.fadeAudible(now); now = monotonicSeconds())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Status Engine::playSound(int index, Sound* sound, double stamp)
{
    if (output_ == Output::None)
        return Status::Uninitialized;
    if (!ownsSound(sound) || !sound->pcm)
        return Status::InvalidParam;
    if (index != kAnyChannel && (index < 0 || index >= channelCount()))
        return Status::InvalidParam;
    wakeOutput();
    return voices_.play(index, *sound, stamp);
}

Status Engine::releaseSound(Sound* sound, double stamp)
{
    if (!sound)
        return Status::InvalidParam;
    if (ownsSound(sound)) {
        voices_.release(sound, stamp);
        bank_->forget(sound);
    }
    delete sound;
    return Status::Ok;
}

Status Engine::wake()
{
    if (output_ == Output::None)
        return Status::Uninitialized;
    wakeOutput();
    return Status::Ok;
}

void Engine::wakeOutput()
{
    if (output_ == Output::Device)
        device_.wake();
}

void Engine::outputRunning(bool running)
{
    voices_.outputRunning(running, device_.rate());
}

} // namespace audio
