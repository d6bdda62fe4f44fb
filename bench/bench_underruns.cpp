// Does the output lose buffers (underruns) with a given device buffer size, while the
// engine mixes real work and the machine's other cores are kept busy?
//
// The load: two pianos, as the program has at most, each on its own channel (1 and 2),
// each starting one of its 21 MIDI samples every 125 to 250 ms (drawn at random), from
// the main thread as the program does. Every core but one is kept busy by a spinning
// process that this benchmark starts and ends itself, in a session of its own like a
// program started apart. Other programs may load the machine too: their share of the CPU
// is measured every second and printed beside the losses.
//
// The engine runs without a device of its own (Output::Manual) and this benchmark calls
// Engine::mix() from the device's callback exactly as the engine's own callback does (with
// the time of the call), so that the moment each callback starts and ends can be taken.
//
// What counts as a lost buffer depends on the device:
//  - simulated: a steady output clock of the given period with the previous buffer
//    queued: the device asks for buffer k at t0 + k*period, when buffer k-1 starts
//    playing, and plays buffer k from t0 + (k+1)*period. The callback comes at the request
//    plus a random delay of up to --jitter-ms (a driver that wakes its thread late); the
//    thread's real wake-up delay under load comes on top. Buffer k is lost when its mix
//    has not returned by t0 + (k+1)*period. The clock does not wait for a late buffer: a
//    stall loses every buffer whose time went by. The device's thread asks for the
//    priority SDL gives its own audio thread on Linux (nice -20, which only a privileged
//    process gets; --normal-priority keeps nice 0).
//  - disk (SDL's disk driver, writing to /dev/null unless SDL_DISKAUDIOFILE says
//    otherwise): the driver paces itself by sleeping a whole number of milliseconds after
//    each buffer (2 ms for a 2.9 ms buffer), so it runs fast when idle, stalls under load,
//    and has no clock to be late against. Each callback is therefore judged against the one
//    before it, on a real device of the same period with the previous buffer queued: when
//    callback k-1 starts, buffer k-2 starts playing, so buffer k-1 plays from
//    max(start of callback k-1 + period, end of callback k-1) for one period, and buffer k
//    is lost when its callback has not returned by the end of that. A second, stricter
//    count does not credit the driver's fast pace: there buffer k-1 plays from
//    max(start of callback k-1 + the driver's sleep, end of callback k-1). A callback late
//    by several periods is one lost buffer here but stands for that many periods without
//    a buffer, which the steady clock of the simulated device counts as lost buffers: both
//    figures are printed.
//
// Usage: bench_underruns [simulated|disk] [frames] [seconds] [--jitter-ms J] [--normal-priority]
//                        [--spinners N]   (N busy processes instead of one per core but one)
// Without a device, a short sweep: both devices, 512, 256 and 128 frames, 15 s each.

#include <SDL.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Engine.h"

namespace {

constexpr int kRate = audio::kDefaultSampleRate;
constexpr int kPianos = 2;
constexpr double kMinGap = 0.125, kMaxGap = 0.250; // seconds between two notes of a piano
constexpr double kWindowSeconds = 1;               // the machine's load is sampled this often
constexpr double kQuietCores = 0.25;               // other programs' load in a quiet window

struct Options {
    double jitter = 0.001;
    bool raisePriority = true;
    int spinners = -1; // -1: one for every core but one
};

// One callback: when it was due (simulated device only), started and returned.
struct CallbackTimes {
    double due, call, done;
};

// Filled by the callback, read by the main thread once the device has stopped (joining
// the device's thread orders the two). Its memory is allocated and touched beforehand.
struct CallbackLog {
    explicit CallbackLog(size_t capacity) : times(capacity) {}
    std::vector<CallbackTimes> times;
    size_t count = 0;
    bool full = false;
    int wrongSize = 0; // callbacks asked for another number of frames
    int policy = -1;   // the callback thread's scheduling, taken at its first call
    int nice = 0;

    void add(double due, double call, double done)
    {
        if (count == 0) {
            policy = sched_getscheduler(0);
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        }
        if (count == times.size()) {
            full = true;
            return;
        }
        times[count++] = {due, call, done};
    }

    std::string priority() const
    {
        if (policy < 0)
            return "unknown";
        return std::string(policy == SCHED_FIFO ? "SCHED_FIFO" : policy == SCHED_RR ? "SCHED_RR" : "SCHED_OTHER") +
               ", nice " + std::to_string(nice);
    }
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// CPU seconds (user + system) a process has used, from /proc/PID/stat.
double processCpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t afterName = line.rfind(')');
    if (afterName == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(afterName + 2)); // from field 3, the state
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Busy processes on every core but one, started here and killed on destruction.
class Spinners
{
public:
    explicit Spinners(int count)
    {
        for (int i = 0; i < count; i++) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the benchmark
                // A session of its own, as a program started apart: the scheduler's
                // autogroups then weigh it against this benchmark as a whole, not against
                // its threads one by one.
                setsid();
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~Spinners()
    {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;

    const std::vector<pid_t>& pids() const { return pids_; }
    double cpuSeconds() const
    {
        double total = 0;
        for (pid_t pid : pids_)
            total += processCpuSeconds(pid);
        return total;
    }

private:
    std::vector<pid_t> pids_;
};

// CPU seconds used so far: by the whole machine (all but idle and iowait), stolen by the
// hypervisor, by this process and by the spinners.
struct LoadSample {
    double time = 0, machine = 0, steal = 0, own = 0, spinners = 0;

    static LoadSample take(const Spinners& spinners)
    {
        LoadSample s;
        s.time = audio::monotonicSeconds();
        std::ifstream stat("/proc/stat");
        std::string cpu;
        unsigned long long v[8] = {}; // user nice system idle iowait irq softirq steal
        stat >> cpu;
        for (unsigned long long& x : v)
            stat >> x;
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        s.machine = static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
        s.steal = static_cast<double>(v[7]) / tick;
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        s.own = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        s.spinners = spinners.cpuSeconds();
        return s;
    }
};

// Average cores used between two samples.
struct Load {
    double machine, steal, own, spinners, others;
};

Load loadBetween(const LoadSample& a, const LoadSample& b)
{
    const double dt = b.time - a.time;
    Load l;
    l.machine = (b.machine - a.machine) / dt;
    l.steal = (b.steal - a.steal) / dt;
    l.own = (b.own - a.own) / dt;
    l.spinners = (b.spinners - a.spinners) / dt;
    l.others = std::max(0.0, l.machine - l.own - l.spinners);
    return l;
}

struct Piano {
    int channel;
    std::vector<audio::Sound*> notes;
    double nextStart;
};

// Loads the two pianos' samples (the second piano's come from the engine's cache).
std::vector<Piano> loadPianos(audio::Engine& engine)
{
    static const char* const degrees[7] = {"do", "re", "mi", "fa", "sol", "la", "si"};
    std::vector<Piano> pianos;
    for (int p = 0; p < kPianos; p++) {
        Piano piano{p + 1, {}, 0};
        for (int octave : {4, 3, 5})
            for (const char* d : degrees) {
                const std::string path = "rsrc/sound/pianoMid/octave" + std::to_string(octave) + "/" + d + ".mid";
                audio::Sound* sound = nullptr;
                if (engine.createSound(path.c_str(), &sound) != audio::Status::Ok) {
                    std::fprintf(stderr, "cannot load %s\n", path.c_str());
                    std::exit(1);
                }
                piano.notes.push_back(sound);
            }
        pianos.push_back(piano);
    }
    return pianos;
}

// Plays the pianos from the main thread until monotonic time `end`, calling `sample`
// about every kWindowSeconds; returns the number of starts made.
long playPianos(audio::Engine& engine, std::vector<Piano>& pianos, double end, const std::function<void()>& sample)
{
    std::mt19937 random(99);
    std::uniform_real_distribution<double> gap(kMinGap, kMaxGap);
    std::uniform_int_distribution<size_t> note(0, pianos[0].notes.size() - 1);
    double nextSample = audio::monotonicSeconds() + kWindowSeconds;
    for (Piano& p : pianos)
        p.nextStart = audio::monotonicSeconds() + gap(random);
    long starts = 0;
    for (;;) {
        Piano& next = *std::min_element(pianos.begin(), pianos.end(),
                                        [](const Piano& a, const Piano& b) { return a.nextStart < b.nextStart; });
        if (next.nextStart >= end)
            break;
        std::this_thread::sleep_for(std::chrono::duration<double>(next.nextStart - audio::monotonicSeconds()));
        engine.playSound(next.channel, next.notes[note(random)], audio::monotonicSeconds());
        starts++;
        next.nextStart += gap(random);
        if (audio::monotonicSeconds() >= nextSample && nextSample + kWindowSeconds / 2 < end) {
            sample();
            nextSample += kWindowSeconds;
        }
    }
    const double left = end - audio::monotonicSeconds();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
    return starts;
}

void sleepUntil(double t)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    // steady_clock, the engine's time base, is CLOCK_MONOTONIC.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The simulated device's thread: asks for buffer k at t0 + k*period and calls back after
// a random delay of up to `jitter`, until `end`.
void simulatedDevice(audio::Engine& engine, int frames, double t0, double end, const Options& options,
                     CallbackLog& log)
{
    if (options.raisePriority)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20); // as SDL does; may be refused
    const double period = static_cast<double>(frames) / kRate;
    std::mt19937 random(4711);
    std::uniform_real_distribution<double> delay(0, options.jitter);
    std::vector<int16_t> buffer(static_cast<size_t>(frames) * audio::kOutputChannels);
    for (long k = 0; t0 + static_cast<double>(k) * period < end; k++) {
        const double due = t0 + static_cast<double>(k) * period + delay(random);
        sleepUntil(due);
        const double call = audio::monotonicSeconds();
        engine.mix(buffer.data(), frames, call);
        log.add(due, call, audio::monotonicSeconds());
    }
}

struct DiskCallbackData {
    audio::Engine* engine;
    CallbackLog* log;
    int frames;
};

void SDLCALL diskCallback(void* userdata, Uint8* stream, int len)
{
    const double call = audio::monotonicSeconds();
    auto* data = static_cast<DiskCallbackData*>(userdata);
    const int frames = len / static_cast<int>(sizeof(int16_t) * audio::kOutputChannels);
    if (frames != data->frames)
        data->log->wrongSize++;
    data->engine->mix(reinterpret_cast<int16_t*>(stream), frames, call);
    data->log->add(call, call, audio::monotonicSeconds());
}

// Opens SDL's disk driver as Engine::openDevice opens a device, with our callback.
bool openDisk(DiskCallbackData& data)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) {
        std::fprintf(stderr, "SDL audio: %s\n", SDL_GetError());
        return false;
    }
    SDL_AudioSpec wanted;
    SDL_memset(&wanted, 0, sizeof wanted);
    wanted.freq = kRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = audio::kOutputChannels;
    wanted.samples = static_cast<Uint16>(data.frames);
    wanted.callback = diskCallback;
    wanted.userdata = &data;
    if (SDL_OpenAudio(&wanted, nullptr) < 0) {
        std::fprintf(stderr, "SDL_OpenAudio: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    return true;
}

// The disk driver's sleep after each buffer, in seconds (SDL: whole milliseconds).
double diskSleep(int frames)
{
    const char* env = std::getenv("SDL_DISKAUDIODELAY");
    const int ms = env ? std::atoi(env) : frames * 1000 / kRate;
    return ms / 1000.0;
}

struct Judgement {
    std::vector<double> lostAt, lostStrictAt; // when each lost buffer was due
    long dropouts = 0;                        // runs of consecutive lost buffers
    long silentPeriods = 0;                   // periods the device would have had nothing to play
    double minSlack = INFINITY;               // least time left before a buffer was due
    double maxGap = 0;                        // longest time between two callbacks
};

Judgement judgeSimulated(const CallbackLog& log, int frames, double t0)
{
    const double period = static_cast<double>(frames) / kRate;
    Judgement j;
    for (size_t k = 0; k < log.count; k++) {
        const CallbackTimes& c = log.times[k];
        const double deadline = t0 + static_cast<double>(k + 1) * period;
        if (c.done > deadline) {
            j.dropouts += j.lostAt.empty() || j.lostAt.back() < deadline - 1.5 * period;
            j.lostAt.push_back(deadline);
        }
        j.minSlack = std::min(j.minSlack, deadline - c.done);
        if (k > 0)
            j.maxGap = std::max(j.maxGap, c.call - log.times[k - 1].call);
    }
    j.lostStrictAt = j.lostAt;
    j.silentPeriods = static_cast<long>(j.lostAt.size());
    return j;
}

Judgement judgeDisk(const CallbackLog& log, int frames)
{
    const double period = static_cast<double>(frames) / kRate;
    const double sleep = diskSleep(frames);
    Judgement j;
    bool previousLost = false;
    for (size_t k = 1; k < log.count; k++) {
        const CallbackTimes& c = log.times[k];
        const CallbackTimes& previous = log.times[k - 1];
        const double deadline = std::max(previous.call + period, previous.done) + period;
        const double deadlineStrict = std::max(previous.call + sleep, previous.done) + period;
        // One late callback stands for every period that went by without a buffer.
        const bool lost = c.done > deadline;
        if (lost) {
            j.lostAt.push_back(deadline);
            j.dropouts += !previousLost;
            j.silentPeriods += static_cast<long>(std::ceil((c.done - deadline) / period));
        }
        previousLost = lost;
        if (c.done > deadlineStrict)
            j.lostStrictAt.push_back(deadlineStrict);
        j.minSlack = std::min(j.minSlack, deadline - c.done);
        j.maxGap = std::max(j.maxGap, c.call - previous.call);
    }
    return j;
}

long countBetween(const std::vector<double>& times, double from, double to)
{
    return std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t < to; });
}

void measure(const std::string& device, int frames, double seconds, const Options& options)
{
    const double period = static_cast<double>(frames) / kRate;
    const int spinnerCount = options.spinners >= 0 ? options.spinners
                                                   : std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1);
    Spinners spinners(spinnerCount);

    audio::Engine engine;
    engine.init(8, false); // as many channels as the program asks for
    engine.setMasterVolume(0.5f);
    std::vector<Piano> pianos = loadPianos(engine);

    std::printf("%s device, %d-frame buffers (%.2f ms), %.0f s\n", device.c_str(), frames, period * 1000, seconds);
    std::printf("  load: %d pianos on channels 1-%d, each starting one of its 21 MIDI samples every %.0f-%.0f ms\n",
                kPianos, kPianos, kMinGap * 1000, kMaxGap * 1000);
    if (spinnerCount == 0) {
        std::printf("  other cores: not kept busy by this benchmark\n");
    } else {
        std::printf("  other cores: kept busy by %d spinning process%s (pid", spinnerCount,
                    spinnerCount > 1 ? "es" : "");
        for (pid_t pid : spinners.pids())
            std::printf(" %d", static_cast<int>(pid));
        std::printf(") started by this benchmark, each in a session of its own\n");
    }
    std::fflush(stdout);

    // Room for every callback even if a driver calls four times as often as its period says.
    CallbackLog log(static_cast<size_t>(seconds / period * 4) + 1000);
    std::vector<LoadSample> samples{LoadSample::take(spinners)};
    auto sample = [&] { samples.push_back(LoadSample::take(spinners)); };
    long starts = 0;
    Judgement j;
    if (device == "simulated") {
        const double t0 = audio::monotonicSeconds() + 0.05;
        std::thread deviceThread(simulatedDevice, std::ref(engine), frames, t0, t0 + seconds, std::cref(options),
                                 std::ref(log));
        starts = playPianos(engine, pianos, t0 + seconds, sample);
        deviceThread.join();
        j = judgeSimulated(log, frames, t0);
    } else {
        DiskCallbackData data{&engine, &log, frames};
        if (!openDisk(data))
            std::exit(1);
        SDL_PauseAudio(0);
        starts = playPianos(engine, pianos, audio::monotonicSeconds() + seconds, sample);
        SDL_CloseAudio(); // joins the audio thread
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        j = judgeDisk(log, frames);
    }
    sample();

    std::vector<double> run, late;
    for (size_t k = 0; k < log.count; k++) {
        run.push_back(log.times[k].done - log.times[k].call);
        late.push_back(log.times[k].call - log.times[k].due);
    }
    const Load whole = loadBetween(samples.front(), samples.back());

    std::printf("  callback thread: %s\n", log.priority().c_str());
    if (device == "simulated") {
        std::printf("  device: steady clock, previous buffer queued, callbacks up to %.1f ms late by design\n",
                    options.jitter * 1000);
    } else {
        const double span = log.count > 1 ? log.times[log.count - 1].call - log.times[0].call : 0;
        std::printf("  device: SDL disk driver to %s, sleeping %.0f ms per buffer: ran at %.3f x real time%s\n",
                    std::getenv("SDL_DISKAUDIOFILE"), diskSleep(frames) * 1000,
                    span > 0 ? static_cast<double>(log.count - 1) * frames / span / kRate : 0.0,
                    log.wrongSize ? " (some callbacks asked for another size!)" : "");
    }
    std::printf("  %ld starts, %zu callbacks%s\n", starts, log.count, log.full ? " (log full: later ones not judged)" : "");
    std::printf("  LOST BUFFERS: %zu in %ld dropouts", j.lostAt.size(), j.dropouts);
    if (device == "disk")
        std::printf(" (%zu without crediting the driver's fast pace); %ld periods without a buffer",
                    j.lostStrictAt.size(), j.silentPeriods);
    std::printf("\n  least time left before a buffer was due: %.3f ms; longest time between two callbacks %.2f ms\n",
                j.minSlack * 1000, j.maxGap * 1000);
    std::printf("  callback run time: median %.1f us (%.2f%% of the period), p99 %.1f us (%.2f%%), max %.1f us "
                "(%.1f%%)\n",
                percentile(run, 0.5) * 1e6, 100 * percentile(run, 0.5) / period, percentile(run, 0.99) * 1e6,
                100 * percentile(run, 0.99) / period, percentile(run, 1) * 1e6, 100 * percentile(run, 1) / period);
    if (device == "simulated")
        std::printf("  callback start after it was due: median %.1f us, p99 %.1f us, max %.1f us\n",
                    percentile(late, 0.5) * 1e6, percentile(late, 0.99) * 1e6, percentile(late, 1) * 1e6);
    std::printf("  cores busy on average: %.2f (this benchmark %.2f, spinners %.2f, other programs %.2f), "
                "stolen %.3f\n",
                whole.machine, whole.own, whole.spinners, whole.others, whole.steal);

    // Losses beside other programs' load, second by second.
    long quietWindows = 0, quietLost = 0, busyWindows = 0, busyLost = 0;
    std::string lossList;
    int listed = 0;
    for (size_t i = 1; i < samples.size(); i++) {
        const Load l = loadBetween(samples[i - 1], samples[i]);
        const long lost = countBetween(j.lostAt, samples[i - 1].time, samples[i].time);
        const bool quiet = l.others < kQuietCores;
        (quiet ? quietWindows : busyWindows)++;
        (quiet ? quietLost : busyLost) += lost;
        if (lost > 0 && listed++ < 40) {
            char cell[64];
            std::snprintf(cell, sizeof cell, "%s%.0f s: %ld (%.2f)", listed % 6 == 1 ? "\n    " : "   ",
                          samples[i - 1].time - samples.front().time, lost, l.others);
            lossList += cell;
        }
    }
    std::printf("  seconds in which other programs used < %.2f core: %ld, buffers lost in them %ld; "
                "the other seconds: %ld, lost %ld\n",
                kQuietCores, quietWindows, quietLost, busyWindows, busyLost);
    if (listed > 0)
        std::printf("  seconds with losses (time into the run: lost buffers (other programs' cores))%s%s\n",
                    lossList.c_str(), listed > 40 ? "   ..." : "");
    std::printf("  start latency for this buffer size: %.2f ms\n", engine.startLatency() * 1000);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::enterProjectRoot(argv[0]))
        return 1;
    std::vector<std::string> args;
    Options options;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--jitter-ms") == 0 && i + 1 < argc)
            options.jitter = std::atof(argv[++i]) / 1000;
        else if (std::strcmp(argv[i], "--normal-priority") == 0)
            options.raisePriority = false;
        else if (std::strcmp(argv[i], "--spinners") == 0 && i + 1 < argc)
            options.spinners = std::atoi(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    if (args.empty()) {
        for (const char* device : {"simulated", "disk"})
            for (int frames : {512, 256, 128})
                measure(device, frames, 15, options);
        return 0;
    }
    const std::string device = args[0];
    const int frames = args.size() > 1 ? std::atoi(args[1].c_str()) : audio::Engine::kBufferFrames;
    const double seconds = args.size() > 2 ? std::atof(args[2].c_str()) : 60;
    if ((device != "simulated" && device != "disk") || frames < 16 || frames > 8192 || seconds <= 0 ||
        options.jitter < 0) {
        std::fprintf(stderr, "usage: %s [simulated|disk] [frames] [seconds] [--jitter-ms J] [--normal-priority]\n"
                     "       [--spinners N]\n",
                     argv[0]);
        return 2;
    }
    measure(device, frames, seconds, options);
    return 0;
}
