// The output device's keeper thread on a fake driver: who makes the audio calls, what the
// main thread waits for, and what reaches the client. The transitions themselves are
// tested in test_OutputMachine.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "OutputDevice.h"
#include "Pcm.h"

using namespace audio;

namespace {

// A driver whose server can be away (its subsystem does not start), or never answer an
// open; an open device calls back every 2 ms on a thread of its own.
class FakeOutput : public OutputBackend
{
public:
    ~FakeOutput() override { stopCallbacks(); }

    bool startSubsystem(OutputListener* listener, std::string& error) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        note();
        changed_.wait(lock, [&] { return !startHangs_; });
        listener_ = listener;
        starts_++;
        if (!serverThere_) {
            error = "no server";
            return false;
        }
        return true;
    }
    void stopSubsystem() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        note();
    }
    OutputCapabilities capabilities() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        OutputCapabilities can = sdlCapabilities(""); // closes as SDL's drivers do
        can.frames = 256;
        can.tellsEvents = tellsEvents_;
        can.silenceIsLoss = !tellsEvents_;
        return can;
    }
    int defaultRate() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        note();
        return 48000;
    }
    int open(int rate, int frames, Callback callback, void* userdata, std::string& error) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        note();
        openRate_ = rate;
        inOpen_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !openHangs_; });
        changed_.wait_for(lock, openTakes_, [] { return false; });
        inOpen_ = false;
        if (!serverThere_) {
            error = "no server";
            return 0;
        }
        callback_ = callback;
        userdata_ = userdata;
        opens_++;
        return frames;
    }
    void pause(bool paused) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            note();
        }
        if (!paused && !callbacks_.joinable()) {
            calling_ = true;
            callbacks_ = std::thread([this] {
                int16_t buffer[2 * 64];
                while (calling_) {
                    callback_(userdata_, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, BufferTime{monotonicSeconds(), -1});
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
    }
    DeviceStatus status() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        note();
        return callbacks_.joinable() ? DeviceStatus::Playing : DeviceStatus::Unknown;
    }
    void close() override
    {
        std::chrono::milliseconds takes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            note();
            takes = closeTakes_;
        }
        stopCallbacks();
        std::this_thread::sleep_for(takes); // SDL sleeps buffers for the sound to drain
        std::lock_guard<std::mutex> lock(mutex_);
        closes_++;
    }

    void setServerThere(bool there)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serverThere_ = there;
    }
    void setCloseTakes(std::chrono::milliseconds takes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeTakes_ = takes;
    }
    void setOpenTakes(std::chrono::milliseconds takes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        openTakes_ = takes;
    }
    // An output that tells its events, as PipeWire's own: its opens complete on Streaming.
    void setTellsEvents(bool tells)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tellsEvents_ = tells;
    }
    // The stream says something, on a thread of the backend's.
    void say(OutputEvent event, const std::string& reason = "")
    {
        OutputListener* listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listener = listener_;
        }
        std::thread([=] { listener->outputEvent(event, reason); }).join();
    }
    int closes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }
    // The subsystem's start or the open does not return until the test lets it (a server
    // slow to answer, or stopped).
    enum class Call { Start, Open };
    void setHangs(Call call, bool hangs)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (call == Call::Start ? startHangs_ : openHangs_) = hangs;
        changed_.notify_all();
    }
    int openRate()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return openRate_;
    }
    bool waitUntilInOpen()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inOpen_; });
    }
    bool inOpen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return inOpen_;
    }
    std::set<std::thread::id> callers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return callers_;
    }
    int opens()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    int starts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

private:
    void note() { callers_.insert(std::this_thread::get_id()); }
    void stopCallbacks()
    {
        calling_ = false;
        if (callbacks_.joinable())
            callbacks_.join();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool serverThere_ = true;
    bool openHangs_ = false;
    bool startHangs_ = false;
    int openRate_ = 0; // of the last open
    bool inOpen_ = false;
    int opens_ = 0;
    int closes_ = 0;
    std::chrono::milliseconds closeTakes_{0};
    std::chrono::milliseconds openTakes_{0};
    bool tellsEvents_ = false;
    OutputListener* listener_ = nullptr;
    int starts_ = 0;
    std::set<std::thread::id> callers_;
    Callback callback_ = nullptr;
    void* userdata_ = nullptr;
    std::atomic<bool> calling_{false};
    std::thread callbacks_;
};

// Counts what the device asks of it.
class CountingClient : public OutputClient
{
public:
    void mixOutput(int16_t* out, int frames, const BufferTime&) override
    {
        std::fill(out, out + frames * kOutputChannels, int16_t(0));
        mixes++;
    }
    bool outputSounding() override { return sounding; }
    void outputRunning(bool running) override { this->running = running; }

    std::atomic<int> mixes{0};
    std::atomic<bool> sounding{true};
    std::atomic<bool> running{false};
};

template <typename Predicate>
bool eventually(Predicate predicate)
{
    for (int k = 0; k < 30000 && !predicate(); k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return predicate();
}

} // namespace

// Every audio call, from the subsystem's start to its stop, is made on the keeper thread.
TEST(OutputDevice, EveryAudioCallIsMadeOnTheKeeperThread)
{
    auto fake = std::make_shared<FakeOutput>();
    CountingClient client;
    {
        OutputDevice device;
        EXPECT_TRUE(device.start(&client, 0, fake));
        EXPECT_EQ(device.rate(), 48000);
        ASSERT_TRUE(eventually([&] { return client.mixes > 10; }));
        EXPECT_EQ(fake->openRate(), 48000);
        device.wake();
        device.stop();
        EXPECT_EQ(device.rate(), 48000) << "kept after the stop";
    }
    const std::set<std::thread::id> callers = fake->callers();
    EXPECT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers.count(std::this_thread::get_id()), 0u);
}

// An open that never returns (a server stopped before the program started) holds neither
// the start nor the stop: both go on while the keeper is still inside the driver, and no
// callback reaches the client afterwards.
TEST(OutputDevice, AnOpenThatNeverReturnsHoldsNeitherStartNorStop)
{
    auto fake = std::make_shared<FakeOutput>();
    fake->setHangs(FakeOutput::Call::Open, true);
    CountingClient client;
    {
        OutputDevice device;
        EXPECT_FALSE(device.start(&client, 0, fake)) << "not open (yet)";
        ASSERT_TRUE(fake->waitUntilInOpen());
        device.wake();
        device.stop();
        EXPECT_TRUE(fake->inOpen()) << "the stop waited for the open";
    }
    fake->setHangs(FakeOutput::Call::Open, false); // the server answers at last: the keeper left behind ends alone
    ASSERT_TRUE(eventually([&] { return fake->callers().size() == 1 && !fake->inOpen(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.mixes, 0) << "a callback reached the client after the stop";
}

// A subsystem slower to start than start() waits (a server slow to answer): start() goes
// on at the default rate, and the keeper opens at that rate once the subsystem is up,
// whatever rate it then reads of the default output (the sounds are made at the rate fixed).
TEST(OutputDevice, ARateKnownTooLateIsNotTaken)
{
    auto fake = std::make_shared<FakeOutput>();
    fake->setHangs(FakeOutput::Call::Start, true);
    CountingClient client;
    OutputDevice device;
    EXPECT_FALSE(device.start(&client, 0, fake));
    EXPECT_EQ(device.rate(), kDefaultSampleRate);
    fake->setHangs(FakeOutput::Call::Start, false);
    ASSERT_TRUE(eventually([&] { return client.mixes > 0; }));
    EXPECT_EQ(fake->openRate(), kDefaultSampleRate);
    EXPECT_EQ(device.rate(), kDefaultSampleRate);
    device.stop();
}

// A device whose close takes longer than the least wait (SDL's drivers sleep up to three
// buffers) is waited for, as long as its buffers make it: the keeper is not left inside the
// driver while the process goes on to quit SDL.
TEST(OutputDevice, StopWaitsForTheDeviceToCloseWithinThreeBuffers)
{
    auto fake = std::make_shared<FakeOutput>();
    fake->setCloseTakes(std::chrono::milliseconds(60));
    CountingClient client;
    {
        OutputDevice device;
        EXPECT_TRUE(device.start(&client, 2048, fake)); // 42.7 ms buffers at 48 kHz: 138 ms wait
        ASSERT_TRUE(eventually([&] { return client.mixes > 0; }));
        device.stop();
        EXPECT_EQ(fake->closes(), 1) << "the stop left the device closing";
    }
}

// A driver named by the user (SDL_AUDIODRIVER=pipewire) does not start while its server is
// away: it is tried again at the next sound, and the output comes back with the server.
TEST(OutputDevice, ASubsystemThatCouldNotStartIsTriedAgain)
{
    auto fake = std::make_shared<FakeOutput>();
    fake->setServerThere(false);
    CountingClient client;
    OutputDevice device;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device.start(&client, 0, fake));
    ASSERT_TRUE(eventually([&] { return device.state() == OutputState::Lost; }));
    fake->setServerThere(true);
    ASSERT_TRUE(eventually([&] {
        device.wake();
        return device.state() == OutputState::Playing;
    }));
    ASSERT_TRUE(eventually([&] { return client.mixes > 0; }));
    device.stop();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "AudioEngine: no audio output (no server): playing silently\nAudioEngine: audio output back\n");
    EXPECT_GE(fake->starts(), 3) << "the first start, its retry afresh, and the one that worked";
}

// After a rest the device opens again on a wake; the client is told each time.
TEST(OutputDevice, RestsWhenNothingSoundsAndOpensAgainOnAWake)
{
    auto fake = std::make_shared<FakeOutput>();
    CountingClient client;
    client.sounding = false;
    OutputDevice device;
    EXPECT_TRUE(device.start(&client, 0, fake));
    ASSERT_TRUE(eventually([&] { return device.state() == OutputState::Resting && !client.running; })); // after 3 s
    device.wake();
    ASSERT_TRUE(eventually([&] { return device.state() == OutputState::Playing && client.running; }));
    EXPECT_EQ(fake->opens(), 2);
    device.stop();
}

// A key that wakes a resting device, then a close at once: the keeper is inside the driver,
// opening. The stop waits for it as for an open device (three of its buffers), so that the
// keeper closes what it opened before the process goes on to quit SDL.
TEST(OutputDevice, StopDuringAnOpenWaitsForTheOpenAndTheClose)
{
    auto fake = std::make_shared<FakeOutput>();
    CountingClient client;
    client.sounding = false;
    OutputDevice device;
    EXPECT_TRUE(device.start(&client, 1024, fake)); // 21.3 ms buffers at 48 kHz: a 74 ms wait
    ASSERT_TRUE(eventually([&] { return device.state() == OutputState::Resting; })); // after 3 s
    fake->setOpenTakes(std::chrono::milliseconds(20));
    fake->setCloseTakes(std::chrono::milliseconds(20));
    device.wake();
    ASSERT_TRUE(eventually([&] { return fake->inOpen(); }));
    device.stop();
    EXPECT_EQ(fake->closes(), fake->opens()) << "the stop left the keeper inside the driver";
}

// An output that tells its events: its open completes when it says Streaming, a loss is
// said the moment it says Unconnected (no waiting for callbacks to stop), and it comes back
// at the next sound once its server answers.
TEST(OutputDevice, AnOutputsEventsReachTheMachine)
{
    auto fake = std::make_shared<FakeOutput>();
    fake->setTellsEvents(true);
    CountingClient client;
    OutputDevice device;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device.start(&client, 0, fake)) << "open before the stream said Streaming";
    EXPECT_EQ(device.state(), OutputState::Opening);
    fake->say(OutputEvent::Streaming);
    ASSERT_TRUE(eventually([&] { return device.state() == OutputState::Playing; }));
    fake->say(OutputEvent::Unconnected, "the server is gone");
    ASSERT_TRUE(eventually([&] { return device.state() == OutputState::Lost && fake->closes() == 1; }));
    ASSERT_TRUE(eventually([&] {
        device.wake();
        return device.state() == OutputState::Opening;
    }));
    fake->say(OutputEvent::Streaming);
    ASSERT_TRUE(eventually([&] { return device.state() == OutputState::Playing; }));
    device.stop();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "AudioEngine: audio output lost: playing silently until it is back\nAudioEngine: audio output back\n");
}
