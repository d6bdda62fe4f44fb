#ifndef TESTS_AUDIO_AUDIOTESTSUPPORT_H
#define TESTS_AUDIO_AUDIOTESTSUPPORT_H

// Small fixtures for the sound tests: temporary files, hand-made MIDI, WAV and SoundFont
// files, FIFOs, recordings of SDL's disk driver and a pitch estimate.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace audiotest {

using Bytes = std::vector<uint8_t>;

// A folder of its own under /tmp, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/tonarelle-audio-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "/tmp";
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // A FIFO (named pipe) of that name: opening it blocks until its other end is opened.
    std::string fifo(const std::string& name) const
    {
        const std::string p = file(name);
        mkfifo(p.c_str(), 0600);
        return p;
    }
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::string path_;
};

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

inline void putLe(Bytes& b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A one-track Standard MIDI File (format 0, 480 ticks per quarter) around raw track events.
inline Bytes midiFile(const Bytes& events)
{
    Bytes b = {'M', 'T', 'h', 'd'};
    put32(b, 6);
    b.insert(b.end(), {0, 0, 0, 1, 0x01, 0xE0});
    b.insert(b.end(), {'M', 'T', 'r', 'k'});
    put32(b, static_cast<uint32_t>(events.size()));
    b.insert(b.end(), events.begin(), events.end());
    return b;
}

// Piano (program 0) playing one MIDI note for about half a second, then End of Track.
inline Bytes oneNoteMidi(int note)
{
    const uint8_t n = static_cast<uint8_t>(note);
    return midiFile({0x00, 0xC0, 0x00, 0x00, 0x90, n, 100, 0x83, 0x60, 0x80, n, 64, 0x00, 0xFF, 0x2F, 0x00});
}

// A chord that sounds as long as it is held: `seconds` of sixteen notes on the church organ
// (General MIDI program 20), whose samples loop for as long as a key is down. Its rendering
// takes a while: about 0.6 s for the longest sound the engine keeps (120 s) on a 2-core
// machine with nothing else to do.
inline Bytes heldChordMidi(int seconds)
{
    Bytes events = {0x00, 0xC0, 19};
    const uint8_t notes[16] = {36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 91, 96};
    for (uint8_t n : notes)
        events.insert(events.end(), {0x00, 0x90, n, 100});
    // 960 ticks a second at the default tempo, as a variable-length quantity (three bytes:
    // up to 2184 s).
    const uint32_t ticks = static_cast<uint32_t>(seconds) * 960;
    events.insert(events.end(), {static_cast<uint8_t>(0x80 | ((ticks >> 14) & 0x7F)),
                                 static_cast<uint8_t>(0x80 | ((ticks >> 7) & 0x7F)), static_cast<uint8_t>(ticks & 0x7F)});
    for (size_t k = 0; k < 16; k++) { // the first after the delta above, the others at once
        if (k)
            events.push_back(0x00);
        events.insert(events.end(), {0x80, notes[k], 64});
    }
    events.insert(events.end(), {0x00, 0xFF, 0x2F, 0x00});
    return midiFile(events);
}

// A SoundFont (SF2) without the acoustic grand piano: its one preset is General MIDI
// program 41 (the violin: bank 0, program 40), one instrument that loops one sample, a
// sine of 441 Hz. FluidSynth loads it as it loads any SoundFont. The fixture is written by
// tests/fixtures/make_violin_sf2.py; the fault matrix reads it too.
inline Bytes soundFontWithoutPiano()
{
    return readFile("tests/fixtures/violin.sf2");
}

// Opens the other end of a FIFO `seconds` after it is made, unless it is destroyed first,
// and keeps it open until then, holding `feed` for a reader. Code under test that blocks
// opening the FIFO (as it should not) is freed then, so that the test fails on its timing
// instead of hanging.
class FifoUnblocker
{
public:
    FifoUnblocker(const std::string& path, double seconds, Bytes feed = {})
        : thread_([this, path, seconds, feed] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; }))
                  return;
              fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK); // both ends: never blocks
              if (fd_ >= 0 && !feed.empty())
                  (void)!write(fd_, feed.data(), feed.size());
          })
    {
    }
    ~FifoUnblocker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    FifoUnblocker(const FifoUnblocker&) = delete;
    FifoUnblocker& operator=(const FifoUnblocker&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    int fd_ = -1;
    std::thread thread_; // last: it starts once the rest is made
};

// A WAV file of a sine tone: `channels` channels of 16-bit samples.
inline Bytes sineWav(double hz, double seconds, int rate, int channels, double amplitude = 0.5)
{
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t dataBytes = frames * channels * 2;
    Bytes b = {'R', 'I', 'F', 'F'};
    putLe(b, 36 + dataBytes, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLe(b, 16, 4);
    putLe(b, 1, 2); // PCM
    putLe(b, static_cast<uint32_t>(channels), 2);
    putLe(b, static_cast<uint32_t>(rate), 4);
    putLe(b, static_cast<uint32_t>(rate * channels * 2), 4);
    putLe(b, static_cast<uint32_t>(channels * 2), 2);
    putLe(b, 16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    putLe(b, dataBytes, 4);
    for (uint32_t i = 0; i < frames; i++) {
        const double v = amplitude * std::sin(2 * M_PI * hz * i / rate);
        const int16_t s = static_cast<int16_t>(std::lrint(v * 32767));
        for (int c = 0; c < channels; c++)
            putLe(b, static_cast<uint16_t>(s), 2);
    }
    return b;
}

// Left channel of interleaved stereo 16-bit samples, as floats.
inline std::vector<float> leftChannel(const int16_t* samples, size_t frames)
{
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; i++)
        out[i] = samples[2 * i] / 32768.0f;
    return out;
}

// Left channel of a recording of SDL's disk driver (raw 16-bit stereo, native order).
inline std::vector<float> recordingLeft(const std::string& path)
{
    const Bytes raw = readFile(path);
    std::vector<int16_t> samples(raw.size() / 2);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    return leftChannel(samples.data(), samples.size() / 2);
}

// Fundamental frequency of x[start, start + window + max lag) by the YIN method, or 0
// when nothing periodic is found between minHz and maxHz. The difference function is
// computed lag by lag only as far as the first dip needs (YIN's early stop: the answer is
// the same as with every lag computed).
inline double estimatePitch(const std::vector<float>& x, size_t start, size_t window, double rate,
                            double minHz = 100, double maxHz = 1200)
{
    const size_t maxLag = static_cast<size_t>(rate / minHz), minLag = static_cast<size_t>(rate / maxHz);
    if (start + window + maxLag + 1 > x.size())
        return 0;
    std::vector<double> cmnd(maxLag + 2, 1.0);
    size_t computed = 0; // cmnd[1..computed] are known
    double running = 0;
    auto at = [&](size_t lag) {
        for (; computed < lag; computed++) {
            const size_t l = computed + 1;
            double sum = 0;
            for (size_t j = 0; j < window; j++) {
                const double diff = x[start + j] - x[start + j + l];
                sum += diff * diff;
            }
            running += sum;
            cmnd[l] = running > 0 ? sum * l / running : 1.0;
        }
        return cmnd[lag];
    };
    size_t best = 0;
    for (size_t lag = minLag; lag <= maxLag; lag++)
        if (at(lag) < 0.2) {
            while (lag + 1 <= maxLag && at(lag + 1) < at(lag))
                lag++;
            best = lag;
            break;
        }
    if (best == 0)
        return 0;
    // Parabola through the minimum and its neighbours.
    const double a = at(best - 1), b = at(best), c = at(best + 1);
    const double denom = a - 2 * b + c;
    const double shift = denom != 0 ? 0.5 * (a - c) / denom : 0;
    return rate / (best + shift);
}

// Frequency of the strongest component of x[start, start + length) within spanCents of
// expectedHz (Hann window; scanned 2 cents apart, then a quarter of a cent apart around the
// strongest). A piano's upper partials run sharp of the harmonic series, which pulls a
// period-based estimate up by 10 to 25 cents; the fundamental's own peak is the note's
// pitch. (The window's main lobe is 4 Hz wide, many coarse steps even at the lowest note.)
inline double fundamentalNear(const std::vector<float>& x, size_t start, size_t length, double rate,
                              double expectedHz, double spanCents = 50)
{
    if (start + length > x.size())
        return 0;
    const double pi = 3.14159265358979323846;
    std::vector<double> windowed(length);
    for (size_t i = 0; i < length; i++)
        windowed[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / (length - 1)));
    // Power at hz, the phase turned by a complex rotation per sample instead of a sine and a
    // cosine per sample (the rounding it gathers over a second is far below what is measured).
    auto powerAt = [&](double hz) {
        const double step = 2 * pi * hz / rate;
        const double wr = std::cos(step), wi = -std::sin(step);
        double zr = 1, zi = 0, re = 0, im = 0;
        for (size_t i = 0; i < length; i++) {
            re += windowed[i] * zr;
            im += windowed[i] * zi;
            const double r = zr * wr - zi * wi;
            zi = zr * wi + zi * wr;
            zr = r;
        }
        return re * re + im * im;
    };
    auto strongest = [&](double from, double to, double stepCents) {
        double bestCents = from, bestPower = -1;
        for (double c = from; c <= to + 1e-9; c += stepCents) {
            const double power = powerAt(expectedHz * std::pow(2.0, c / 1200.0));
            if (power > bestPower) {
                bestPower = power;
                bestCents = c;
            }
        }
        return bestCents;
    };
    const double coarse = strongest(-spanCents, spanCents, 2.0);
    const double fine = strongest(std::max(-spanCents, coarse - 2.0), std::min(spanCents, coarse + 2.0), 0.25);
    return expectedHz * std::pow(2.0, fine / 1200.0);
}

inline double cents(double measured, double reference)
{
    return 1200.0 * std::log2(measured / reference);
}

// Nearest MIDI note of a frequency (69 = La 4 = 440 Hz).
inline int midiNoteOf(double hz)
{
    return static_cast<int>(std::lround(69 + 12 * std::log2(hz / 440.0)));
}

} // namespace audiotest

#endif
