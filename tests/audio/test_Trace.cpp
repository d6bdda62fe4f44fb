// The output trace: what the engine writes of its buffers and starts when the environment
// asks for it, checked against what it mixed, on a simulated device and on SDL's disk driver.

#include <gtest/gtest.h>
#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "AudioEngineHandles.h"
#include "Trace.h"
#include "audio/AudioTestSupport.h"

using namespace audio;

namespace {

constexpr int kBuffer = 512;

struct TracedBuffer {
    double time;
    int64_t first;
    int frames;
    double heard;
};

struct TracedStart {
    double call;
    int channel;
    int64_t frame;
};

struct TracedRestart {
    double time;
    double jump;
};

// A trace file, read back.
struct TraceFile {
    bool found = false;
    int rate = 0;
    double latency = -1;
    long dropped = -1;
    std::vector<TracedBuffer> buffers;
    std::vector<TracedStart> starts;
    std::vector<TracedRestart> restarts;
    std::vector<std::string> unknown; // lines of no known kind

    explicit TraceFile(const std::string& path)
    {
        std::ifstream in(path);
        found = in.good();
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind;
            fields >> kind;
            if (kind == "rate") {
                fields >> rate;
            } else if (kind == "latency") {
                fields >> latency;
            } else if (kind == "dropped") {
                fields >> dropped;
            } else if (kind == "buffer") {
                TracedBuffer b;
                fields >> b.time >> b.first >> b.frames >> b.heard;
                buffers.push_back(b);
            } else if (kind == "start") {
                TracedStart s;
                fields >> s.call >> s.channel >> s.frame;
                starts.push_back(s);
            } else if (kind == "restart") {
                TracedRestart r;
                fields >> r.time >> r.jump;
                restarts.push_back(r);
            } else {
                unknown.push_back(line);
            }
        }
    }
};

// The trace is asked for while an engine is set up, as the program's environment would.
class TraceVariable
{
public:
    explicit TraceVariable(const std::string& path) { setenv(Engine::kTraceVariable, path.c_str(), 1); }
    ~TraceVariable() { unsetenv(Engine::kTraceVariable); }
};

// Sets up an engine that traces into `path` (on a device, or driven by the test).
Status initTraced(Engine& engine, const std::string& path, int channels, bool device = false)
{
    TraceVariable variable(path);
    return engine.init(channels, device);
}

// First frame at or after `from` whose left sample is not zero, or -1.
int64_t firstSound(const std::vector<float>& left, int64_t from = 0)
{
    for (size_t f = static_cast<size_t>(from); f < left.size(); f++)
        if (left[f] != 0.0f)
            return static_cast<int64_t>(f);
    return -1;
}

} // namespace

// A simulated steady device: every buffer and every start is in the trace, with the time
// it was given and the frame where the engine put it, and a start's frame is where its
// sound begins in the mix.
TEST(OutputTrace, RecordsEveryBufferAndWhereEachStartWasPlaced)
{
    audiotest::TempDir dir;
    const std::string path = dir.file("trace.txt");
    Engine engine;
    ASSERT_EQ(initTraced(engine, path, 4), Status::Ok);
    Sound* tone = nullptr;
    ASSERT_EQ(engine.createSound(dir.write("a.wav", audiotest::sineWav(440, 0.5, 44100, 2, 0.25)).c_str(), &tone),
              Status::Ok);

    const double start = 700.0;
    std::vector<int16_t> out, buffer(2 * kBuffer);
    std::vector<double> bufferTimes;
    auto run = [&](int buffers) {
        for (int k = 0; k < buffers; k++) {
            const double t = start + static_cast<double>(out.size() / 2) / kDefaultSampleRate;
            engine.mix(buffer.data(), kBuffer, t);
            bufferTimes.push_back(t);
            out.insert(out.end(), buffer.begin(), buffer.end());
        }
    };
    // Calls at irregular times, one between buffers, each on its own channel, its sound
    // long over before the next.
    struct Call {
        double offset; // seconds after the last buffer asked for
        int channel;
    };
    const Call calls[] = {{0.0013, 0}, {0.0071, 2}, {0.0102, 3}, {0.0004, 1}};
    std::vector<double> callTimes;
    run(3);
    for (const Call& c : calls) {
        callTimes.push_back(bufferTimes.back() + c.offset);
        ASSERT_EQ(engine.playSound(c.channel, tone, callTimes.back()), Status::Ok);
        run(static_cast<int>(0.6 * kDefaultSampleRate / kBuffer));
    }
    const double latency = engine.startLatency();
    engine.releaseSound(tone, bufferTimes.back());
    engine.shutdown();

    const TraceFile trace(path);
    ASSERT_TRUE(trace.found) << path;
    EXPECT_EQ(trace.unknown, std::vector<std::string>{});
    EXPECT_EQ(trace.restarts.size(), 0u); // a steady device: the line of heard times never jumps
    EXPECT_EQ(trace.rate, kDefaultSampleRate);
    EXPECT_NEAR(trace.latency, latency, 1e-9);
    EXPECT_EQ(trace.dropped, 0);

    ASSERT_EQ(trace.buffers.size(), bufferTimes.size());
    for (size_t k = 0; k < bufferTimes.size(); k++) {
        EXPECT_NEAR(trace.buffers[k].time, bufferTimes[k], 1e-9) << k;
        EXPECT_EQ(trace.buffers[k].first, static_cast<int64_t>(k) * kBuffer) << k;
        EXPECT_EQ(trace.buffers[k].frames, kBuffer) << k;
        EXPECT_NEAR(trace.buffers[k].heard, bufferTimes[k], 1e-9) << k << ": the model of a steady device's clock";
    }

    const std::vector<float> left = audiotest::leftChannel(out.data(), out.size() / 2);
    ASSERT_EQ(trace.starts.size(), std::size(calls));
    int64_t heardFrom = 0;
    for (size_t k = 0; k < trace.starts.size(); k++) {
        const TracedStart& s = trace.starts[k];
        EXPECT_NEAR(s.call, callTimes[k], 1e-9) << k;
        EXPECT_EQ(s.channel, calls[k].channel) << k;
        // At the call plus the latency on the device's clock...
        EXPECT_NEAR(static_cast<double>(s.frame), (callTimes[k] + latency - start) * kDefaultSampleRate, 1.0) << k;
        // ...and there it is heard: the tone starts at phase 0, so its first sample is 0.
        EXPECT_EQ(firstSound(left, heardFrom), s.frame + 1) << k;
        heardFrom = s.frame + static_cast<int64_t>(0.55 * kDefaultSampleRate);
    }
}

// A device that stood still: once its buffers have come late for kLateRunSeconds,
// the model of its clock moves, and the trace says when and how far the line of heard times
// jumped.
TEST(OutputTrace, RecordsEachJumpOfTheLineOfHeardTimes)
{
    audiotest::TempDir dir;
    const std::string path = dir.file("trace.txt");
    Engine engine;
    ASSERT_EQ(initTraced(engine, path, 2), Status::Ok);
    std::vector<int16_t> buffer(2 * kBuffer);
    const double period = static_cast<double>(kBuffer) / kDefaultSampleRate;
    double t = 50.0;
    for (int k = 0; k < 20; k++, t += period)
        engine.mix(buffer.data(), kBuffer, t);
    const double late = t + 0.2; // the device stood still 200 ms
    for (int k = 0; k < 20; k++)
        engine.mix(buffer.data(), kBuffer, late + k * period);
    engine.shutdown();

    const TraceFile trace(path);
    ASSERT_EQ(trace.restarts.size(), 1u);
    EXPECT_GE(trace.restarts[0].time, late + kLateRunSeconds);
    EXPECT_LT(trace.restarts[0].time, late + kLateRunSeconds + period);
    EXPECT_NEAR(trace.restarts[0].jump, 0.2, 1e-5);
}

TEST(OutputTrace, IsWrittenOnlyWhenAskedFor)
{
    audiotest::TempDir dir;
    const std::string path = dir.file("trace.txt");
    unsetenv(Engine::kTraceVariable);
    {
        Engine engine;
        ASSERT_EQ(engine.init(2, false), Status::Ok);
        std::vector<int16_t> buffer(2 * kBuffer);
        engine.mix(buffer.data(), kBuffer, 1.0);
        setenv(Engine::kTraceVariable, path.c_str(), 1); // too late: read when the engine is set up
        engine.shutdown();
        unsetenv(Engine::kTraceVariable);
    }
    EXPECT_FALSE(TraceFile(path).found);
}

// Records that find no room are counted, not kept; the file says how many.
TEST(OutputTrace, CountsTheRecordsItHadNoRoomFor)
{
    audiotest::TempDir dir;
    const std::string path = dir.file("trace.txt");
    OutputTrace trace;
    trace.open(path, 3);
    trace.buffer(1.5, 0, 512, 1.52);
    trace.start(1.501, 2, 700);
    trace.buffer(1.51, 512, 512, 1.53);
    trace.buffer(1.52, 1024, 512, 1.54);
    trace.start(1.521, 1, 1500);
    ASSERT_TRUE(trace.write(44100, 0.02));
    EXPECT_FALSE(trace.on()) << "written once";

    const TraceFile read(path);
    EXPECT_EQ(read.rate, 44100);
    EXPECT_DOUBLE_EQ(read.latency, 0.02);
    EXPECT_EQ(read.dropped, 2);
    ASSERT_EQ(read.buffers.size(), 2u);
    EXPECT_EQ(read.buffers[1].first, 512);
    ASSERT_EQ(read.starts.size(), 1u);
    EXPECT_EQ(read.starts[0].channel, 2);
    EXPECT_EQ(read.starts[0].frame, 700);

}

// A trace that cannot be written is said at once, in one line, and not kept: a file in no
// folder, a folder, a FIFO (which a plain open would wait on for a reader: until the end of
// time at the program's exit) and a device.
TEST(OutputTrace, OnlyARegularOrNewFileIsTakenAndAnythingElseIsRefusedAtOnceInOneLine)
{
    audiotest::TempDir dir;
    const std::string fifo = dir.fifo("trace.fifo");
    audiotest::FifoUnblocker unblocker(fifo, 3.0); // a writer waiting for a reader gets one then
    const struct {
        std::string path, reason;
    } cases[] = {{dir.file("no/such/folder/trace.txt"), "No such file or directory"},
                 {dir.file(""), "not a regular file"},
                 {fifo, "not a regular file"},
                 {"/dev/null", "not a regular file"}};
    for (const auto& c : cases) {
        OutputTrace trace;
        testing::internal::CaptureStderr();
        trace.open(c.path, 4);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "AudioEngine: cannot write the output trace " + c.path + " (" + c.reason + "): no trace is kept\n");
        EXPECT_FALSE(trace.on()) << c.path;
        EXPECT_TRUE(trace.write(44100, 0.02)) << "nothing to write";
    }
}

// The engine, asked for a trace in a FIFO, says so when it is set up and ends at once.
TEST(OutputTrace, AnEngineAskedForATraceInAFifoEndsAtOnce)
{
    audiotest::TempDir dir;
    const std::string fifo = dir.fifo("trace.fifo");
    audiotest::FifoUnblocker unblocker(fifo, 3.0); // a writer waiting for a reader gets one then
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    {
        TraceVariable variable(fifo);
        Engine engine;
        ASSERT_EQ(engine.init(2, false), Status::Ok);
        std::vector<int16_t> buffer(2 * kBuffer);
        engine.mix(buffer.data(), kBuffer, 1.0);
        engine.shutdown();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_EQ(err, "AudioEngine: cannot write the output trace " + fifo + " (not a regular file): no trace is kept\n");
}

namespace {

// Waits until `done` holds, looking every few milliseconds, for at most `seconds`: a device
// whose pace follows the machine's (SDL's disk driver) is waited for by what it has done, not
// by the wall clock, which a busy machine stretches. Whether it held.
template <typename Done>
bool waitUntil(Done done, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        SDL_Delay(5);
    }
    return true;
}

} // namespace

// On SDL's disk driver, the frames of the trace are the frames of the recording: the start
// is heard in the file exactly where the trace says it was placed, and the buffers follow
// each other without a gap. (SDL's audio thread writes whole buffers of silence while the
// device is still paused after opening, before the first callback, and after the last: the
// file holds the traced buffers and some of those.)
// The device is followed by its own record: the test waits for the recording to hold the
// start's sound, however long a busy machine holds the driver's thread back (with the start
// placed later where the device stood still meanwhile), and bounds the silence before the
// first callback by what the recording holds beyond the traced buffers.
TEST(OutputTraceOnDevice, FramesAreThoseOfTheRecording)
{
    audiotest::TempDir dir;
    const std::string recording = dir.file("out.raw");
    const std::string path = dir.file("trace.txt");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
    {
        Engine engine;
        // A device that takes longer to open than init waits for (a busy machine) opens
        // meanwhile: init says so, and the output is the device's all the same.
        const Status opened = initTraced(engine, path, 2, true);
        ASSERT_TRUE(opened == Status::Ok || opened == Status::NoOutput) << static_cast<int>(opened);
        ASSERT_EQ(engine.output(), Engine::Output::Device);
        Sound* tone = nullptr;
        const std::string wav = dir.write("tone.wav", audiotest::sineWav(440, 2.0, 44100, 2, 0.5));
        ASSERT_EQ(engine.createSound(wav.c_str(), &tone), Status::Ok);
        ASSERT_TRUE(waitUntil([&] { return !audiotest::recordingLeft(recording).empty(); }, 30))
            << "the disk driver wrote nothing";
        SDL_Delay(50); // a few buffers, as a start into a running stream
        ASSERT_EQ(engine.playSound(1, tone, monotonicSeconds()), Status::Ok);
        EXPECT_TRUE(waitUntil([&] { return firstSound(audiotest::recordingLeft(recording)) >= 0; }, 30))
            << "the start was never written";
        engine.shutdown();
        FMOD_Sound_Release(handleOf(tone));
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    const TraceFile trace(path);
    ASSERT_TRUE(trace.found);
    EXPECT_EQ(trace.dropped, 0);
    ASSERT_FALSE(trace.buffers.empty());
    EXPECT_EQ(trace.buffers.front().first, 0);
    for (size_t k = 1; k < trace.buffers.size(); k++) {
        EXPECT_EQ(trace.buffers[k].first, trace.buffers[k - 1].first + trace.buffers[k - 1].frames) << k;
        EXPECT_GE(trace.buffers[k].time, trace.buffers[k - 1].time) << k;
    }
    ASSERT_EQ(trace.starts.size(), 1u);
    EXPECT_EQ(trace.starts[0].channel, 1);
    const int64_t traced = trace.buffers.back().first + trace.buffers.back().frames;
    const int64_t leading = firstSound(audiotest::recordingLeft(recording)) - (trace.starts[0].frame + 1);
    const int64_t buffer = trace.buffers.front().frames;
    EXPECT_EQ(leading % buffer, 0) << leading << " frames before the first callback's";
    EXPECT_GE(leading, 0);
    // The last buffers may still be on their way to the file: a device's close that took
    // longer than the engine waits for goes on beside the test.
    const size_t whole = static_cast<size_t>(traced + leading);
    size_t recorded = 0;
    waitUntil([&] { return (recorded = audiotest::recordingLeft(recording).size()) >= whole; }, 10);
    EXPECT_LE(leading, static_cast<int64_t>(recorded) - traced)
        << "the recording holds " << recorded << " frames, the trace's buffers " << traced;
}
