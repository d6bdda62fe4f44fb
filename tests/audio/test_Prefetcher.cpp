// Files decoded in the background: queued once, taken once, decoded again when they change,
// and a thread still decoding is never waited for once stopped.

#include "Prefetcher.h"

#include <gtest/gtest.h>
#include <SDL.h>

#include <chrono>
#include <string>

#include "audio/AudioTestSupport.h"

using namespace audio;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Asks until the file's decoding waits to be taken (a minute at most).
bool waitReady(Prefetcher& prefetcher, const std::string& path)
{
    FileStamp stamp;
    const auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < 60) {
        if (statFile(path.c_str(), stamp) && prefetcher.ready(path, stamp))
            return true;
        SDL_Delay(2);
    }
    return false;
}

} // namespace

TEST(Prefetcher, ReadyQueuesAFileOnceAndTellsWhenItsDecodingWaits)
{
    audiotest::TempDir dir;
    const std::string path = dir.write("a.wav", audiotest::sineWav(440, 0.5, 44100, 2, 0.25));
    Prefetcher prefetcher;
    FileStamp stamp;
    ASSERT_TRUE(statFile(path.c_str(), stamp));
    EXPECT_FALSE(prefetcher.ready(path, stamp)) << "queued by the question";
    ASSERT_TRUE(waitReady(prefetcher, path));
    EXPECT_EQ(prefetcher.decodedCount(), 1);
    Prefetcher::Result result;
    ASSERT_TRUE(prefetcher.take(path, result));
    EXPECT_EQ(result.result, Status::Ok);
    EXPECT_TRUE(result.stamp == stamp);
    ASSERT_TRUE(result.pcm);
    EXPECT_NEAR(static_cast<double>(result.pcm->frames()), kDefaultSampleRate / 2, 10);
    EXPECT_FALSE(prefetcher.take(path, result)) << "taken already";
}

// A decoding of another version of the file than the one on disk is dropped, and the file is
// decoded again as it now is.
TEST(Prefetcher, AFileChangedSinceItsDecodingIsDecodedAgain)
{
    audiotest::TempDir dir;
    const std::string path = dir.write("a.wav", audiotest::sineWav(440, 0.5, 44100, 2, 0.25));
    Prefetcher prefetcher;
    prefetcher.queue(path);
    ASSERT_TRUE(waitReady(prefetcher, path));
    dir.write("a.wav", audiotest::sineWav(440, 1.0, 44100, 2, 0.25));
    FileStamp now;
    ASSERT_TRUE(statFile(path.c_str(), now));
    EXPECT_FALSE(prefetcher.ready(path, now)) << "queued again";
    ASSERT_TRUE(waitReady(prefetcher, path));
    Prefetcher::Result result;
    ASSERT_TRUE(prefetcher.take(path, result));
    EXPECT_TRUE(result.stamp == now);
    EXPECT_NEAR(static_cast<double>(result.pcm->frames()), kDefaultSampleRate, 10);
    EXPECT_EQ(prefetcher.decodedCount(), 2);
}

// Once stopped, nothing waits for the thread: stop() returns while it still decodes a file,
// and that file is neither waited for nor queued again.
TEST(Prefetcher, AThreadStillDecodingIsLeftToFinishAlone)
{
    audiotest::TempDir dir;
    const std::string held = dir.write("held.mid", audiotest::heldChordMidi(120));
    auto prefetcher = std::make_unique<Prefetcher>();
    prefetcher->preloadSoundFont();
    prefetcher->queue(held);
    SDL_Delay(100); // more than half a second of rendering to come
    const auto start = std::chrono::steady_clock::now();
    prefetcher->stop();
    EXPECT_LT(secondsSince(start), 0.15);
    Prefetcher::Result result;
    EXPECT_FALSE(prefetcher->take(held, result));
    FileStamp stamp;
    ASSERT_TRUE(statFile(held.c_str(), stamp));
    EXPECT_TRUE(prefetcher->ready(held, stamp)) << "nothing is decoded in the background any more";
    EXPECT_EQ(prefetcher->decodedCount(), 0) << "the file was decoded before stop(): nothing was tested";
    prefetcher.reset(); // the thread keeps its share
    EXPECT_LT(secondsSince(start), 0.15);
}

// decode() works on the calling thread: it still decodes once the prefetch thread is gone.
TEST(Prefetcher, DecodeRunsOnTheCallingThreadEvenOnceTheThreadIsStopped)
{
    audiotest::TempDir dir;
    Prefetcher prefetcher;
    prefetcher.stop();
    std::shared_ptr<const Pcm> pcm;
    EXPECT_EQ(prefetcher.decode(dir.write("a.wav", audiotest::sineWav(440, 0.25, 44100, 2)), pcm), Status::Ok);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(prefetcher.decode(dir.file("missing.wav"), pcm), Status::FileNotFound);
    EXPECT_FALSE(pcm);
    EXPECT_EQ(prefetcher.decodedCount(), 2);
}
