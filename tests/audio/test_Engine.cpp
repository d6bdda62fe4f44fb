// The engine driven without a device: channels, replacement with fades, free channels,
// releases, stamped starts, master volume and the sound cache.

#include <gtest/gtest.h>
#include <SDL.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "AudioEngineHandles.h"
#include "audio/AudioTestSupport.h"

using namespace audio;

namespace {

constexpr int kChannels = 4;
constexpr int kBuffer = 512;
constexpr double kPeriod = static_cast<double>(kBuffer) / kDefaultSampleRate;

// An engine fed by a simulated steady device: buffer n is asked for at start + n periods.
class EngineTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine.init(kChannels, false), Status::Ok);
        toneA = load("a.wav", audiotest::sineWav(440, 2.0, 44100, 2, 0.25));
        toneB = load("b.wav", audiotest::sineWav(660, 2.0, 44100, 2, 0.25));
    }
    void TearDown() override
    {
        for (Sound* s : {toneA, toneB})
            if (s)
                engine.releaseSound(s, now());
    }

    Sound* load(const char* name, const audiotest::Bytes& bytes)
    {
        Sound* sound = nullptr;
        EXPECT_EQ(engine.createSound(dir.write(name, bytes).c_str(), &sound), Status::Ok);
        return sound;
    }

    double now() const { return start + static_cast<double>(mixed) / kDefaultSampleRate; }

    // Mixes n buffers, appending them to `out`.
    void run(int buffers)
    {
        std::vector<int16_t> buffer(kBuffer * 2);
        for (int i = 0; i < buffers; i++) {
            engine.mix(buffer.data(), kBuffer, now());
            out.insert(out.end(), buffer.begin(), buffer.end());
            mixed += kBuffer;
        }
    }

    // First stream frame at or after `from` whose left sample is not zero, or -1.
    int64_t firstSound(int64_t from = 0) const
    {
        for (size_t f = static_cast<size_t>(from); f < out.size() / 2; f++)
            if (out[2 * f] != 0)
                return static_cast<int64_t>(f);
        return -1;
    }

    int peakBetween(int64_t from, int64_t to) const
    {
        int peak = 0;
        for (int64_t f = from; f < to; f++)
            peak = std::max(peak, std::abs(static_cast<int>(out[static_cast<size_t>(2 * f)])));
        return peak;
    }

    audiotest::TempDir dir;
    Engine engine;
    Sound* toneA = nullptr;
    Sound* toneB = nullptr;
    double start = 500.0;
    int64_t mixed = 0;
    std::vector<int16_t> out;
};

} // namespace

TEST_F(EngineTest, StartGoesOnTheGivenChannelAndFreeTakesTheLowestFreeOne)
{
    EXPECT_EQ(engine.playSound(2, toneA, now()), Status::Ok);
    EXPECT_EQ(engine.soundOnChannel(2), toneA);
    EXPECT_EQ(engine.playSound(kAnyChannel, toneB, now()), Status::Ok);
    EXPECT_EQ(engine.soundOnChannel(0), toneB);
    EXPECT_EQ(engine.playSound(kAnyChannel, toneB, now()), Status::Ok);
    EXPECT_EQ(engine.soundOnChannel(1), toneB);
    EXPECT_EQ(engine.playSound(kAnyChannel, toneB, now()), Status::Ok);
    EXPECT_EQ(engine.soundOnChannel(3), toneB);
    EXPECT_EQ(engine.playSound(kAnyChannel, toneA, now()), Status::NoFreeChannel);
    EXPECT_EQ(engine.soundOnChannel(2), toneA) << "a failed free start replaces nothing";
}

TEST_F(EngineTest, ChannelIsFreeAgainWhenItsSoundHasEnded)
{
    run(1);
    ASSERT_EQ(engine.playSound(0, toneA, now()), Status::Ok);
    run(static_cast<int>(2.2 / kPeriod));
    EXPECT_EQ(engine.soundOnChannel(0), nullptr);
    EXPECT_EQ(engine.playSound(kAnyChannel, toneB, now()), Status::Ok);
    EXPECT_EQ(engine.soundOnChannel(0), toneB);
}

TEST_F(EngineTest, IndexOutOfRangeStartsNothing)
{
    for (int index : {-2, kChannels, 1000})
        EXPECT_EQ(engine.playSound(index, toneA, now()), Status::InvalidParam) << index;
    EXPECT_EQ(engine.playSound(0, nullptr, now()), Status::InvalidParam);
    run(10);
    EXPECT_EQ(firstSound(), -1);
}

TEST_F(EngineTest, StartOnABusyChannelReplacesWithAShortFade)
{
    run(1);
    ASSERT_EQ(engine.playSound(1, toneA, now()), Status::Ok);
    run(20);
    const double replaceAt = now();
    ASSERT_EQ(engine.playSound(1, toneB, replaceAt), Status::Ok);
    EXPECT_EQ(engine.soundOnChannel(1), toneB);
    run(20);
    const int64_t latencyFrames = std::llround(engine.startLatency() * kDefaultSampleRate);
    const int64_t switchFrame = std::llround((replaceAt - start) * kDefaultSampleRate) + latencyFrames;
    // From the switch on, the sum is B plus A fading out; after the fade, B alone (660 Hz).
    const int64_t afterFade = switchFrame + kFadeFrames + 10;
    std::vector<float> left;
    for (int64_t f = afterFade; f < afterFade + 4096; f++)
        left.push_back(out[static_cast<size_t>(2 * f)] / 32768.0f);
    EXPECT_NEAR(audiotest::estimatePitch(left, 0, 2048, kDefaultSampleRate), 660, 3);
    // No click: the step between successive samples stays that of the tones themselves.
    int worstStep = 0;
    for (int64_t f = switchFrame - 100; f < afterFade; f++)
        worstStep = std::max(worstStep, std::abs(out[static_cast<size_t>(2 * f + 2)] - out[static_cast<size_t>(2 * f)]));
    EXPECT_LT(worstStep, 2 * 8192 * 2 * M_PI * 660 / kDefaultSampleRate);
}

TEST_F(EngineTest, StampedStartSoundsAtAFixedLatencyAfterItsCall)
{
    run(3);
    // Calls at irregular times between buffers; each must land at call + latency.
    const double offsets[] = {0.0013, 0.0071, 0.0102, 0.0004};
    for (double offset : offsets) {
        const double call = now() + offset;
        run(1);
        out.clear();
        const int64_t base = mixed;
        ASSERT_EQ(engine.playSound(0, toneA, call), Status::Ok);
        run(8);
        const double latency = engine.startLatency();
        ASSERT_GT(latency, kPeriod);
        const double expected = (call + latency - start) * kDefaultSampleRate;
        // The tone starts at phase 0: its first non-zero sample is the one after its start.
        EXPECT_NEAR(static_cast<double>(base + firstSound() - 1), expected, 1.0) << "offset " << offset;
        engine.releaseSound(toneA, now());
        toneA = load("a.wav", audiotest::sineWav(440, 2.0, 44100, 2, 0.25));
        run(2);
    }
}

TEST_F(EngineTest, StartsMadeWhileTheDeviceOpensKeepTheirSpacing)
{
    Sound* click = load("click.wav", audiotest::sineWav(1000, 0.02, 44100, 2, 0.25));
    run(1);
    engine.outputRunning(false); // rested: the device is closed
    const double first = now();
    ASSERT_EQ(engine.playSound(0, click, first), Status::Ok);
    start += 0.040; // the device takes 40 ms to open, longer than the start latency
    engine.outputRunning(true);
    const int64_t opened = mixed;
    run(4);
    ASSERT_EQ(engine.playSound(1, click, first + 0.100), Status::Ok);
    run(20);
    const int64_t a = firstSound(opened);
    const int64_t b = firstSound(a + kDefaultSampleRate / 20);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NEAR(static_cast<double>(b - a), 0.100 * kDefaultSampleRate, 1.0) << "the second start keeps its distance";
    engine.releaseSound(click, now());
}

TEST_F(EngineTest, StartsMadeWhileTheStreamStandsStillAtItsStartKeepTheirSpacing)
{
    Sound* click = load("click.wav", audiotest::sineWav(1000, 0.02, 44100, 2, 0.25));
    run(1);
    engine.outputRunning(false); // rested
    engine.outputRunning(true);
    const int64_t opened = mixed;
    const double first = now();
    ASSERT_EQ(engine.playSound(0, click, first), Status::Ok);
    run(1);
    start += 2.0; // after its first buffer the stream stands still 2 s, as PulseAudio's null sink does
    ASSERT_EQ(engine.playSound(1, click, first + 0.100), Status::Ok);
    ASSERT_EQ(engine.playSound(2, click, first + 0.200), Status::Ok);
    run(40);
    const int64_t a = firstSound(opened);
    const int64_t b = firstSound(a + kDefaultSampleRate / 20);
    const int64_t c = firstSound(b + kDefaultSampleRate / 20);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_NEAR(static_cast<double>(b - a), 0.100 * kDefaultSampleRate, 1.0) << "made during the stall";
    EXPECT_NEAR(static_cast<double>(c - b), 0.100 * kDefaultSampleRate, 1.0);
    engine.releaseSound(click, now());
}

// Each open is a session of its own: what sounded on a closed stream (a server lost in the
// middle of a note) does not resume mid-sample on the next one, the latency comes from the
// new stream's buffers, and a delay made by a slow open ends with the sounds it held back.
TEST_F(EngineTest, EachOpenIsASessionOfItsOwn)
{
    Sound* click = load("click.wav", audiotest::sineWav(1000, 0.02, 44100, 2, 0.25));
    run(1);
    ASSERT_EQ(engine.playSound(0, toneA, now()), Status::Ok);
    run(5);
    ASSERT_GT(peakBetween(mixed - kBuffer, mixed), 1000);
    engine.outputRunning(false); // lost
    engine.outputRunning(true);
    const int64_t reopened = mixed;
    run(5);
    EXPECT_EQ(peakBetween(reopened, mixed), 0) << "the tone resumed on the new stream";
    EXPECT_EQ(engine.soundOnChannel(0), nullptr);

    // Reopened with buffers of another size, 40 ms after a start (more than the latency).
    engine.outputRunning(false);
    const double first = now();
    ASSERT_EQ(engine.playSound(1, click, first), Status::Ok);
    start += 0.040;
    engine.outputRunning(true);
    const int64_t opened = mixed;
    std::vector<int16_t> buffer(2 * 256);
    const auto runSmall = [&](int buffers) {
        for (int i = 0; i < buffers; i++) {
            engine.mix(buffer.data(), 256, now());
            out.insert(out.end(), buffer.begin(), buffer.end());
            mixed += 256;
        }
    };
    runSmall(1);
    EXPECT_NEAR(engine.startLatency(), 256.0 / kDefaultSampleRate + 0.0058, 0.0001) << "from the new buffers";
    runSmall(20); // the click (20 ms) ends: nothing sounds any more
    const int64_t clicked = firstSound(opened);
    ASSERT_GE(clicked, 0);
    EXPECT_LE(clicked - opened, 1) << "held back to the new stream's first frame, whole";
    runSmall(static_cast<int>(1.1 * kDefaultSampleRate / 256)); // a second of silence
    const double second = now() + 0.001;
    runSmall(1);
    const int64_t base = mixed;
    ASSERT_EQ(engine.playSound(1, click, second), Status::Ok);
    runSmall(10);
    const double expected = (second + engine.startLatency() - start) * kDefaultSampleRate;
    EXPECT_NEAR(static_cast<double>(firstSound(base) - 1), expected, 1.0) << "the delay outlasted the sound it held back";
    engine.releaseSound(click, now());
}

TEST_F(EngineTest, WithoutStampsAStartWaitsForTheNextBufferEdge)
{
    engine.setStampedStarts(false);
    run(3);
    ASSERT_EQ(engine.playSound(0, toneA, now() - 0.007), Status::Ok);
    const int64_t edge = mixed;
    run(3);
    EXPECT_EQ(firstSound(), edge + 1);
}

TEST_F(EngineTest, ReleasingASoundSilencesItEverywhere)
{
    run(1);
    ASSERT_EQ(engine.playSound(0, toneA, now()), Status::Ok);
    ASSERT_EQ(engine.playSound(3, toneA, now()), Status::Ok);
    run(10);
    ASSERT_EQ(engine.releaseSound(toneA, now()), Status::Ok);
    toneA = nullptr;
    EXPECT_EQ(engine.soundOnChannel(0), nullptr);
    EXPECT_EQ(engine.soundOnChannel(3), nullptr);
    const int64_t releasedAt = mixed;
    run(10);
    const int64_t silentFrom = releasedAt + std::llround(engine.startLatency() * kDefaultSampleRate) + kFadeFrames;
    EXPECT_GT(peakBetween(releasedAt, releasedAt + 100), 1000);
    EXPECT_EQ(peakBetween(silentFrom, mixed), 0);
}

TEST_F(EngineTest, SoundReleasedBeforeItsFirstBufferIsNeverHeard)
{
    run(1);
    ASSERT_EQ(engine.playSound(0, toneA, now()), Status::Ok);
    ASSERT_EQ(engine.releaseSound(toneA, now()), Status::Ok);
    toneA = nullptr;
    run(10);
    EXPECT_EQ(firstSound(), -1);
}

// The last note of a melody is released (its piano deleted) once its length has passed; a
// device that stood still all that while has not placed it yet. It still sounds, later, for
// its length, and the trace holds its start: no note of a melody goes missing.
TEST_F(EngineTest, ASoundReleasedBeforeTheDeviceTookItSoundsItsLengthLater)
{
    run(4);
    const double call = now();
    ASSERT_EQ(engine.playSound(0, toneA, call), Status::Ok);
    ASSERT_EQ(engine.releaseSound(toneA, call + 0.100), Status::Ok); // played 100 ms, the device still
    toneA = nullptr;
    start += 0.2; // the device resumes 200 ms late
    const int64_t resumed = mixed;
    run(30);
    const int64_t heard = firstSound(resumed);
    ASSERT_GE(heard, 0) << "the note went missing";
    const int64_t silentFrom = heard + static_cast<int64_t>(0.100 * kDefaultSampleRate) + kFadeFrames;
    EXPECT_GT(peakBetween(heard, heard + static_cast<int64_t>(0.090 * kDefaultSampleRate)), 1000) << "cut short";
    EXPECT_EQ(peakBetween(silentFrom + 2, mixed), 0) << "it sounded past its release";
}

TEST_F(EngineTest, MasterVolumeIsStoredAsGivenAndScalesTheMix)
{
    for (float v : {0.5f, 2.5f, -1.0f, 0.0f, 1.0f}) {
        engine.setMasterVolume(v);
        EXPECT_EQ(engine.masterVolume(), v);
    }
    engine.setMasterVolume(0.5f);
    run(1);
    ASSERT_EQ(engine.playSound(0, toneA, now()), Status::Ok);
    run(20);
    EXPECT_NEAR(peakBetween(0, mixed), 0.25 * 0.5 * 32767, 2);
    engine.setMasterVolume(-1.0f);
    const int64_t from = mixed;
    run(5);
    EXPECT_EQ(peakBetween(from, mixed), 0);
}

TEST_F(EngineTest, SecondLoadOfAFileComesFromTheCacheUntilTheFileChanges)
{
    const std::string path = dir.file("a.wav");
    Sound* again = nullptr;
    ASSERT_EQ(engine.createSound(path.c_str(), &again), Status::Ok);
    EXPECT_EQ(again->pcm, toneA->pcm) << "same samples, not decoded again";
    engine.releaseSound(again, now());

    dir.write("a.wav", audiotest::sineWav(440, 1.0, 44100, 2, 0.25)); // another size
    ASSERT_EQ(engine.createSound(path.c_str(), &again), Status::Ok);
    EXPECT_NE(again->pcm, toneA->pcm);
    EXPECT_NEAR(static_cast<double>(again->pcm->frames()), kDefaultSampleRate, 10);

    // Same size, other modification time: decoded again too.
    struct timeval times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    Sound* third = nullptr;
    ASSERT_EQ(engine.createSound(path.c_str(), &third), Status::Ok);
    EXPECT_NE(third->pcm, again->pcm);
    engine.releaseSound(again, now());
    Sound* fourth = nullptr;
    ASSERT_EQ(engine.createSound(path.c_str(), &fourth), Status::Ok);
    EXPECT_EQ(third->pcm, fourth->pcm);
    engine.releaseSound(third, now());
    engine.releaseSound(fourth, now());

    std::remove(path.c_str());
    Sound* gone = reinterpret_cast<Sound*>(1);
    EXPECT_EQ(engine.createSound(path.c_str(), &gone), Status::FileNotFound);
    EXPECT_EQ(gone, nullptr);
}

TEST_F(EngineTest, ManyQuickReplacementsNeverRunOutOfVoices)
{
    run(1);
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(engine.playSound(i % kChannels, (i % 2) ? toneA : toneB, now()), Status::Ok);
    run(5);
    for (int c = 0; c < kChannels; c++)
        EXPECT_NE(engine.soundOnChannel(c), nullptr);
}

TEST_F(EngineTest, ShutdownLeavesLiveSoundsInertButReleasable)
{
    run(1);
    ASSERT_EQ(engine.playSound(0, toneA, now()), Status::Ok);
    engine.shutdown();
    EXPECT_EQ(toneA->engine, nullptr);
    EXPECT_EQ(engine.playSound(0, toneA, now()), Status::Uninitialized);
    EXPECT_EQ(FMOD_Sound_Release(handleOf(toneA)), FMOD_OK);
    EXPECT_EQ(FMOD_Sound_Release(handleOf(toneB)), FMOD_OK);
    toneA = toneB = nullptr;
}

// Files asked for in advance are decoded once, on the prefetch thread, and handed to the
// first createSound of their path; nothing is decoded twice.
TEST_F(EngineTest, PrefetchedFilesAreDecodedOnceAndTakenWhenCreated)
{
    const std::string c = dir.write("c.wav", audiotest::sineWav(330, 0.5, 44100, 2, 0.25));
    const std::string d = dir.write("d.wav", audiotest::sineWav(550, 0.5, 44100, 2, 0.25));
    const std::string missing = dir.file("missing.wav");
    const int before = engine.decodedFileCount();
    for (const std::string& path : {c, d, missing})
        ASSERT_EQ(engine.prefetch(path.c_str()), Status::Ok);
    ASSERT_EQ(engine.prefetch(c.c_str()), Status::Ok); // asked twice, decoded once

    Sound* sounds[3] = {};
    EXPECT_EQ(engine.createSound(c.c_str(), &sounds[0]), Status::Ok);
    EXPECT_EQ(engine.createSound(d.c_str(), &sounds[1]), Status::Ok);
    EXPECT_EQ(engine.createSound(c.c_str(), &sounds[2]), Status::Ok); // from the cache
    Sound* none = nullptr;
    EXPECT_EQ(engine.createSound(missing.c_str(), &none), Status::FileNotFound);
    EXPECT_EQ(engine.decodedFileCount() - before, 2);
    ASSERT_NE(sounds[0], nullptr);
    ASSERT_NE(sounds[1], nullptr);
    EXPECT_EQ(sounds[0]->pcm, sounds[2]->pcm);
    EXPECT_NEAR(static_cast<double>(sounds[1]->pcm->frames()), kDefaultSampleRate / 2, 10);
    for (Sound* s : sounds)
        engine.releaseSound(s, now());
}

// A file that changed after it was prefetched is decoded again as it now is.
TEST_F(EngineTest, PrefetchOfAFileChangedSinceIsNotUsed)
{
    const std::string path = dir.write("e.wav", audiotest::sineWav(330, 0.5, 44100, 2, 0.25));
    ASSERT_EQ(engine.prefetch(path.c_str()), Status::Ok);
    Sound* first = nullptr;
    ASSERT_EQ(engine.createSound(path.c_str(), &first), Status::Ok); // waits for the prefetch
    engine.releaseSound(first, now());
    const std::string again = dir.write("f.wav", audiotest::sineWav(330, 0.5, 44100, 2, 0.25));
    ASSERT_EQ(engine.prefetch(again.c_str()), Status::Ok);
    dir.write("f.wav", audiotest::sineWav(330, 1.0, 44100, 2, 0.25)); // meanwhile, another size
    Sound* changed = nullptr;
    ASSERT_EQ(engine.createSound(again.c_str(), &changed), Status::Ok);
    EXPECT_NEAR(static_cast<double>(changed->pcm->frames()), kDefaultSampleRate, 10);
    engine.releaseSound(changed, now());
}

// isReady says whether createSound would return at once: true for a file it refuses at once
// (a piano never waits for a sample that is not there), false for one still to decode until
// it is, and true once it is cached. (The prefetch thread's own timing is the Prefetcher's.)
TEST_F(EngineTest, IsReadyForWhatCreateSoundWouldNotWaitFor)
{
    EXPECT_TRUE(engine.isReady(dir.file("missing.mid").c_str()));
    EXPECT_TRUE(engine.isReady(dir.file("").c_str())) << "a folder";
    const std::string held = dir.write("held.mid", audiotest::heldChordMidi(10));
    const int before = engine.decodedFileCount();
    EXPECT_FALSE(engine.isReady(held.c_str())) << "queued";
    const double start = monotonicSeconds();
    while (!engine.isReady(held.c_str()) && monotonicSeconds() - start < 60)
        SDL_Delay(2);
    Sound* sound = nullptr;
    ASSERT_EQ(engine.createSound(held.c_str(), &sound), Status::Ok);
    EXPECT_EQ(engine.decodedFileCount() - before, 1) << "the prefetched file was not taken";
    EXPECT_TRUE(engine.isReady(held.c_str())) << "cached";
    engine.releaseSound(sound, now());
}

// Closing the output while a sound plays fades it out (5 ms) instead of cutting it: the
// recording of SDL's disk driver ends on the fade.
TEST(EngineOnDevice, ShutdownFadesOutWhatStillSounds)
{
    audiotest::TempDir dir;
    const std::string recording = dir.file("out.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
    {
        Engine engine;
        ASSERT_EQ(engine.init(2, true), Status::Ok);
        ASSERT_EQ(engine.output(), Engine::Output::Device);
        Sound* tone = nullptr;
        const std::string path = dir.write("tone.wav", audiotest::sineWav(440, 5.0, 44100, 2, 0.5));
        ASSERT_EQ(engine.createSound(path.c_str(), &tone), Status::Ok);
        ASSERT_EQ(engine.playSound(0, tone, monotonicSeconds()), Status::Ok);
        SDL_Delay(300);
        engine.shutdown();
        FMOD_Sound_Release(handleOf(tone));
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The keeper closes the device (and the driver its file) on its own once the engine has
    // let go: the file is complete when it stops growing.
    size_t size = 0;
    for (int k = 0; k < 100 && audiotest::readFile(recording).size() != size; k++) {
        size = audiotest::readFile(recording).size();
        SDL_Delay(50);
    }
    const std::vector<float> left = audiotest::recordingLeft(recording);
    size_t end = left.size();
    while (end > 0 && left[end - 1] == 0.0f)
        end--;
    ASSERT_GT(end, 4410u) << "the tone was heard";
    float loud = 0, last = 0;
    for (size_t i = end - 2000; i < end - 400; i++)
        loud = std::max(loud, std::abs(left[i]));
    for (size_t i = end - 40; i < end; i++)
        last = std::max(last, std::abs(left[i]));
    EXPECT_GT(loud, 0.1f);
    EXPECT_LT(last, 0.35f * loud) << "the sound was cut, not faded";
}

// A thread that cannot start (here for want of address space, as under `ulimit -v`) is one
// line, not a crash: the device's keeper (the engine then plays silently), the SoundFont's
// (it loads with the first sound) and the prefetch thread's (files are decoded when asked
// for). Run in a child process whose address space is limited to what it uses.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// In the child: the address space limited to what it uses now and 4 MB, too little for a
// thread's stack; the engine set up with a device, a file prefetched, made and played.
void playWithoutRoomForThreads(const std::string& tone)
{
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4 << 20);
    const struct rlimit limit = {room, room};
    setrlimit(RLIMIT_AS, &limit);
    Engine engine;
    engine.init(2, true);
    if (engine.output() != Engine::Output::NoKeeper)
        std::exit(2);
    engine.prefetch(tone.c_str());
    Sound* sound = nullptr;
    if (engine.createSound(tone.c_str(), &sound) != Status::Ok || engine.playSound(0, sound, monotonicSeconds()) != Status::Ok)
        std::exit(3);
    std::exit(0);
}

} // namespace

TEST(EngineWithoutThreads, AThreadThatCannotStartIsOneLineAndTheWorkIsDoneAnotherWay)
{
    audiotest::TempDir dir;
    const std::string tone = dir.write("t.wav", audiotest::sineWav(440, 0.05, 44100, 2));
    // A fresh process: the stacks of threads ended earlier, which the C library keeps for
    // reuse, would serve the new threads without asking for address space.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(playWithoutRoomForThreads(tone), testing::ExitedWithCode(0),
                "no audio output \\(cannot start its thread: .*\\): playing silently\n"
                "AudioEngine: cannot start a thread \\(.*\\): the SoundFont loads with the first sound\n"
                "AudioEngine: cannot start a thread \\(.*\\): sounds are loaded when asked for\n");
}
#endif
