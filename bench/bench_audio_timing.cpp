// When does a started sound begin, against the moment its start was called?
//  1. The engine's mixing driven by a simulated device: a steady output clock whose
//     callbacks come with up to +-3 ms of jitter, and starts called at irregular known
//     times 20 to 300 ms apart. Each onset's error against call + constant latency, with
//     starts placed by stamp (the engine's way) and at the next buffer's edge.
//  2. The real engine on SDL's disk audio driver: a 2 ms click started at the same kind
//     of intervals; the interval between two onsets in the recording against the
//     interval between the two calls, with stamping on and off.
//  3. The engine's mixing driven by a simulated card with a deep queue (six buffers of 256,
//     then of 512 frames), 1 % of whose callbacks come 20 to 49 ms late, after which it asks
//     back to back for the buffers it is owed (it plays on, its queue never running dry):
//     each onset, as the card plays it, against call + the engine's latency + the card's own
//     delay.

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/audio/FakeSdlDevice.h"
#include "BenchSupport.h"
#include "AudioEngineHandles.h"

namespace {

constexpr int kRate = audio::kDefaultSampleRate;

// A 2 ms click: a decaying square wave at 2 kHz whose first sample is already loud, so
// that its onset is its first non-zero sample.
std::string writeClickWav(const std::string& path)
{
    const int frames = kRate * 2 / 1000;
    std::vector<int16_t> samples;
    for (int i = 0; i < frames; i++) {
        const double envelope = 1.0 - static_cast<double>(i) / frames;
        const int16_t v = static_cast<int16_t>(((i / 11) % 2 ? -1 : 1) * 16000 * envelope);
        samples.push_back(v);
        samples.push_back(v);
    }
    auto le = [](FILE* f, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
    };
    FILE* f = std::fopen(path.c_str(), "wb");
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::fputs("RIFF", f);
    le(f, 36 + dataBytes, 4);
    std::fputs("WAVEfmt ", f);
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, 2, 2);
    le(f, kRate, 4);
    le(f, kRate * 4, 4);
    le(f, 4, 2);
    le(f, 16, 2);
    std::fputs("data", f);
    le(f, dataBytes, 4);
    for (int16_t s : samples)
        le(f, static_cast<uint16_t>(s), 2);
    std::fclose(f);
    return path;
}

// Stream frames where a click begins: a non-zero sample after a zero one (a click has no
// zero sample inside, and two clicks never come closer than 2.4 ms).
std::vector<int64_t> onsetsIn(const std::vector<int16_t>& stereo)
{
    std::vector<int64_t> onsets;
    bool silent = true;
    for (size_t f = 0; f < stereo.size() / 2; f++) {
        if (stereo[2 * f] != 0 && silent)
            onsets.push_back(static_cast<int64_t>(f));
        silent = stereo[2 * f] == 0;
    }
    return onsets;
}

void printStats(const char* what, const std::vector<double>& errorsMs)
{
    const bench::Stats s = bench::statsOf(errorsMs);
    std::printf("  %-44s n=%4zu  median %7.3f  p95 %7.3f  max %7.3f ms\n", what, errorsMs.size(), s.median, s.p95,
                s.max);
}

struct SimulationResult {
    std::vector<double> latencyMs; // onset - call, per start
    double nominalLatencyMs = 0;
};

// Runs the engine's mixing against a simulated device for `seconds` of device time.
SimulationResult simulate(bool stamped, double seconds, const std::string& click, double jitter, double ppm)
{
    audio::Engine engine;
    engine.init(1, false);
    engine.setStampedStarts(stamped);
    audio::Sound* sound = nullptr;
    engine.createSound(click.c_str(), &sound);

    std::mt19937 random(2024);
    std::uniform_real_distribution<double> spread(-jitter, jitter), gap(0.020, 0.300);
    const int frames = audio::Engine::kBufferFrames;
    const double secondsPerFrame = (1.0 + ppm * 1e-6) / kRate; // the device's own clock
    const double start = 1000.0;
    auto frameTime = [&](double frame) { return start + frame * secondsPerFrame; };

    std::vector<double> calls;
    double nextCall = start + 0.5;
    std::vector<int16_t> buffer(frames * 2), record;
    for (int64_t frame = 0; frameTime(static_cast<double>(frame)) < start + seconds; frame += frames) {
        const double callback = frameTime(static_cast<double>(frame)) + spread(random);
        while (nextCall < callback) {
            engine.playSound(0, sound, nextCall);
            calls.push_back(nextCall);
            nextCall += gap(random);
        }
        engine.mix(buffer.data(), frames, callback);
        record.insert(record.end(), buffer.begin(), buffer.end());
    }
    SimulationResult result;
    result.nominalLatencyMs = engine.startLatency() * 1000;
    const std::vector<int64_t> onsets = onsetsIn(record);
    for (size_t i = 0; i < std::min(onsets.size(), calls.size()); i++)
        result.latencyMs.push_back((frameTime(static_cast<double>(onsets[i])) - calls[i]) * 1000);
    engine.releaseSound(sound, start + seconds);
    return result;
}

void simulatedDevice(const std::string& click)
{
    const double seconds = 600, settle = 60;
    std::printf("1. Simulated device: %d-frame buffers, callbacks +-3 ms jitter, device clock +20 ppm,\n"
                "   starts 20-300 ms apart over %.0f s of device time\n",
                audio::Engine::kBufferFrames, seconds);
    for (bool stamped : {true, false}) {
        const SimulationResult r = simulate(stamped, seconds, click, 0.003, 20);
        std::vector<double> errors, settled;
        const double latency = stamped ? r.nominalLatencyMs : bench::statsOf(r.latencyMs).median;
        double elapsed = 0.5;
        for (double l : r.latencyMs) {
            errors.push_back(std::fabs(l - latency));
            elapsed += 0.160; // the mean gap: only used to skip the first minute
            if (elapsed > settle)
                settled.push_back(std::fabs(l - latency));
        }
        std::printf(" %s: latency %.2f ms (%s)\n", stamped ? "stamped starts" : "next buffer edge", latency,
                    stamped ? "constant, by design" : "median of onset - call");
        printStats("|onset error|, all starts", errors);
        printStats("|onset error|, after the first minute", settled);
    }
}

struct DiskRun {
    std::vector<double> callMs;
    std::vector<int64_t> onsets;
};

DiskRun diskRun(bool stamped, int starts, const std::string& click, const std::string& recording)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
    FMOD_SYSTEM* system = nullptr;
    FMOD_System_Create(&system);
    FMOD_System_Init(system, 4, FMOD_INIT_NORMAL, nullptr);
    system->engine.setStampedStarts(stamped);
    FMOD_SOUND* sound = nullptr;
    FMOD_System_CreateSound(system, click.c_str(), FMOD_CREATESAMPLE, nullptr, &sound);
    SDL_Delay(1000); // let the output clock lock

    DiskRun run;
    std::mt19937 random(77);
    std::uniform_real_distribution<double> gap(20, 300);
    for (int i = 0; i < starts; i++) {
        run.callMs.push_back(bench::nowMs());
        FMOD_System_PlaySound(system, 0, sound, 0, nullptr);
        const double until = run.callMs.back() + gap(random);
        while (bench::nowMs() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    SDL_Delay(300);
    FMOD_Sound_Release(sound);
    FMOD_System_Release(system); // closes the recording

    FILE* f = std::fopen(recording.c_str(), "rb");
    std::vector<int16_t> record;
    if (f) {
        int16_t block[4096];
        size_t n;
        while ((n = std::fread(block, sizeof(int16_t), 4096, f)) > 0)
            record.insert(record.end(), block, block + n);
        std::fclose(f);
    }
    std::remove(recording.c_str());
    run.onsets = onsetsIn(record);
    return run;
}

// Pairs each call with its onset, in order: the next onset expected from the previous
// pair and the time between the calls. Under a stall of the disk driver two starts can fall
// into one buffer and sound as one click; such calls are left unpaired (-1).
std::vector<long> pairCallsWithOnsets(const DiskRun& run)
{
    std::vector<long> pair(run.callMs.size(), -1);
    if (run.onsets.empty() || run.callMs.empty())
        return pair;
    const double framesPerMs = kRate / 1000.0;
    pair[0] = 0;
    size_t lastCall = 0, next = 1;
    for (size_t i = 1; i < run.callMs.size() && next < run.onsets.size(); i++) {
        const double predicted = static_cast<double>(run.onsets[static_cast<size_t>(pair[lastCall])]) +
                                 (run.callMs[i] - run.callMs[lastCall]) * framesPerMs;
        const double tolerance = 0.5 * (run.callMs[i] - run.callMs[i - 1]) * framesPerMs;
        size_t best = next;
        for (size_t j = next; j < run.onsets.size() && run.onsets[j] < predicted + 2 * tolerance; j++)
            if (std::fabs(run.onsets[j] - predicted) < std::fabs(run.onsets[best] - predicted))
                best = j;
        if (std::fabs(run.onsets[best] - predicted) <= tolerance) {
            pair[i] = static_cast<long>(best);
            lastCall = i;
            next = best + 1;
        }
    }
    return pair;
}

void diskDevice(const std::string& click)
{
    const int starts = 60;
    std::printf("2. Real engine on SDL's disk audio driver, 2 ms click, %d starts 20-300 ms apart\n", starts);
    for (bool stamped : {true, false}) {
        const DiskRun run = diskRun(stamped, starts, click, "/tmp/tonarelle-bench-disk.raw");
        const std::vector<long> pair = pairCallsWithOnsets(run);
        std::vector<double> callMs, onsetFrames;
        for (size_t i = 0; i < pair.size(); i++)
            if (pair[i] >= 0) {
                callMs.push_back(run.callMs[i]);
                onsetFrames.push_back(static_cast<double>(run.onsets[static_cast<size_t>(pair[i])]));
            }
        const size_t n = callMs.size();
        if (n < 3) {
            std::printf(" %s: %zu onsets recorded, not compared\n", stamped ? "stamped" : "buffer edge",
                        run.onsets.size());
            continue;
        }
        // The disk driver's clock runs at its own rate (it sleeps whole milliseconds per
        // buffer); its rate is measured as the slope of onset frames over call times.
        double mt = 0, mf = 0;
        for (size_t i = 0; i < n; i++) {
            mt += callMs[i] / n;
            mf += onsetFrames[i] / n;
        }
        double sxy = 0, sxx = 0;
        for (size_t i = 0; i < n; i++) {
            sxy += (callMs[i] - mt) * (onsetFrames[i] - mf);
            sxx += (callMs[i] - mt) * (callMs[i] - mt);
        }
        const double framesPerMs = sxy / sxx;
        std::vector<double> raw, rateCorrected;
        for (size_t i = 1; i < n; i++) {
            const double callInterval = callMs[i] - callMs[i - 1];
            const double frames = onsetFrames[i] - onsetFrames[i - 1];
            raw.push_back(std::fabs(frames * 1000.0 / kRate - callInterval));
            rateCorrected.push_back(std::fabs(frames / framesPerMs - callInterval));
        }
        std::printf(" %s: %zu of %zu starts heard apart; the disk clock ran at %.4f x real time\n",
                    stamped ? "stamped starts" : "next buffer edge", n, run.callMs.size(),
                    framesPerMs * 1000.0 / kRate);
        printStats("|interval error|, recording at 44.1 kHz", raw);
        printStats("|interval error|, at the disk clock's rate", rateCorrected);
    }
}

void deepQueueDevice(const std::string& click, unsigned seed, int frames)
{
    const double seconds = 120, settle = 1;
    audiotest::FakeSdlDevice::Config config;
    config.rate = kRate;
    config.frames = frames;
    config.queue = 6;
    config.lateEvery = 0.01;
    config.lateMin = 0.020;
    config.lateMax = 0.049;
    config.seed = seed;
    config.runsDry = false; // it plays on, whatever its queue holds
    std::printf("3. Simulated card that plays on, a queue of %d buffers of %d frames, %.0f %% of the callbacks %.0f-%.0f ms late\n"
                "   (the buffers owed then asked for back to back), starts 20-300 ms apart over %.0f s, seed %u\n",
                config.queue, config.frames, config.lateEvery * 100, config.lateMin * 1000, config.lateMax * 1000,
                seconds, seed);
    audiotest::FakeSdlDevice card(config);
    audio::Engine engine;
    engine.init(1, false);
    audio::Sound* sound = nullptr;
    engine.createSound(click.c_str(), &sound);
    std::mt19937 random(seed + 77);
    std::uniform_real_distribution<double> gap(0.020, 0.300);
    std::vector<double> calls;
    double nextCall = config.openAt + 0.5 + gap(random);
    std::vector<int16_t> buffer(config.frames * 2), record;
    while (card.buffersAsked() == 0 || card.heardAt(card.nextFrame() - config.frames) < config.openAt + seconds) {
        const double asked = card.askNext();
        for (; nextCall < asked; nextCall += gap(random)) {
            engine.playSound(0, sound, nextCall);
            calls.push_back(nextCall);
        }
        engine.mix(buffer.data(), config.frames, asked);
        record.insert(record.end(), buffer.begin(), buffer.end());
    }
    const double delay = engine.startLatency() + card.steadyDelay();
    const std::vector<int64_t> onsets = onsetsIn(record);
    std::vector<double> errors;
    for (size_t i = 0; i < std::min(onsets.size(), calls.size()); i++) {
        const double heard = card.heardAt(onsets[i]);
        if (calls[i] >= config.openAt + settle)
            errors.push_back(std::fabs(heard - calls[i] - delay) * 1000);
    }
    const long off = std::count_if(errors.begin(), errors.end(), [](double e) { return e > 5.0; });
    std::printf("  %zu onsets of %zu starts; after the first second, %ld of %zu more than 5 ms off\n", onsets.size(),
                calls.size(), off, errors.size());
    printStats("|onset error|, after the first second", errors);
    engine.releaseSound(sound, config.openAt + seconds);
}

} // namespace

// With "simulated", "disk" or "deepqueue" as argument, runs only that benchmark; "deepqueue"
// takes the seed of its card's and its starts' randomness after it (1 by default).
int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    char dir[] = "/tmp/tonarelle-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string click = writeClickWav(std::string(dir) + "/click.wav");
    if (only.empty() || only == "simulated")
        simulatedDevice(click);
    if (only.empty() || only == "disk")
        diskDevice(click);
    if (only.empty() || only == "deepqueue")
        for (int frames : {256, 512})
            deepQueueDevice(click, argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1, frames);
    std::remove(click.c_str());
    rmdir(dir);
    return 0;
}
