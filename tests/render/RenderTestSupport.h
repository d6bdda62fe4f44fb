#ifndef TESTS_RENDER_RENDERTESTSUPPORT_H
#define TESTS_RENDER_RENDERTESTSUPPORT_H

// Shared by the generator tests: a stand-in instrument that records what it is asked to
// play (and what a probe of the test saw at that moment), a clock for the generators that
// takes no real time, standard output sent to a file that can be read while a generator
// runs, and seeding that survives the generators' own first-call seeding.

#include <SDL.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "instrument/Instrument.h"
#include "notes/Note.h"
#include "render/RenderSupport.h"

// Seeds the C generator for class G: its Alea is called once first so that its own
// time-based seeding is already done and cannot override ours.
template <class G>
void SeedFor(unsigned seed)
{
    G::Alea(0, 0);
    srand(seed);
}

// While it lives, the generators wait on a clock that only their sleeps move on: each
// sleep by exactly what is asked or, as SDL_Delay may, a tick less. A melody then takes no
// real time, and every hold can be read exactly. A sleep of 0 only yields; as a real clock
// would while its caller spins, this one moves on a tick every kSpinsPerTick of them.
class TestClock
{
public:
    enum Sleep { Exact, WakesEarly };

    explicit TestClock(Sleep sleep, Uint32 start = 10000) : m_saved(GeneratorClock())
    {
        now() = start;
        sleeps() = 0;
        GeneratorClock() = RenderClock{Ticks, sleep == Exact ? SleepExactly : SleepWakingEarly};
    }
    ~TestClock() { GeneratorClock() = m_saved; }

    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    static constexpr int kSpinsPerTick = 1000;

    static Uint32 Now() { return now(); }
    static int Sleeps() { return sleeps(); }

private:
    static Uint32& now()
    {
        static Uint32 t = 0;
        return t;
    }
    static int& sleeps()
    {
        static int n = 0;
        return n;
    }
    static Uint32 Ticks() { return now(); }
    static void SleepExactly(Uint32 ms) { Advance(ms); }
    static void SleepWakingEarly(Uint32 ms) { Advance(ms > 1 ? ms - 1 : ms); }
    static void Advance(Uint32 ms)
    {
        static int spins = 0;
        sleeps()++;
        if (ms == 0 && ++spins % kSpinsPerTick == 0)
            ms = 1;
        now() += ms;
    }

    RenderClock m_saved;
};

inline const char* SleepName(TestClock::Sleep sleep) { return sleep == TestClock::Exact ? "Exact" : "WakesEarly"; }

// Names the cases of a test run with each kind of sleep.
inline std::string SleepTestName(const ::testing::TestParamInfo<TestClock::Sleep>& info)
{
    return SleepName(info.param);
}

// Standard output (both stdio and std::cout) goes to a temporary file until destruction.
class StdoutToFile
{
public:
    StdoutToFile()
    {
        fflush(stdout);
        std::cout.flush();
        char path[] = "/tmp/render_stdout_XXXXXX";
        m_fd = mkstemp(path);
        m_path = path;
        m_saved = dup(STDOUT_FILENO);
        dup2(m_fd, STDOUT_FILENO);
    }

    ~StdoutToFile()
    {
        fflush(stdout);
        std::cout.flush();
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        close(m_fd);
        unlink(m_path.c_str());
    }

    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

    // Everything written so far (the streams are flushed first).
    std::string text() const
    {
        fflush(stdout);
        std::cout.flush();
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    int m_fd;
    int m_saved;
    std::string m_path;
};

// One call of an instrument's play.
struct PlayedNote
{
    int instrument; // order of creation of the instrument, from 0
    Note note;
    Uint32 tick;      // the generators' clock at the call
    std::string seen; // what the test's probe returned at the call (console, screen...)
};

// An instrument that plays nothing and writes down every note it is given.
class RecordingInstrument : public Instrument
{
public:
    RecordingInstrument() : m_id(created()++) { live()++; }
    ~RecordingInstrument() override { live()--; }

    int play(Note n) override
    {
        const Uint32 tick = GeneratorClock().ticks();
        log().push_back(PlayedNote{m_id, n, tick, probe() ? probe()() : std::string()});
        return 0;
    }

    typedef std::function<std::string()> Probe;

    // Clears the log and the counts before a run; probe is asked at every note.
    static void Reset(Probe p = Probe())
    {
        log().clear();
        created() = 0;
        live() = 0;
        probe() = p;
    }

    // Stops asking the probe (before what it looks at goes away).
    static void StopProbe() { probe() = Probe(); }

    static Instrument* Make() { return new RecordingInstrument(); }

    static std::vector<PlayedNote>& log()
    {
        static std::vector<PlayedNote> played;
        return played;
    }
    static int& created()
    {
        static int n = 0;
        return n;
    }
    static int& live()
    {
        static int n = 0;
        return n;
    }

private:
    static Probe& probe()
    {
        static Probe p;
        return p;
    }

    int m_id;
};

// Notes the played log holds for one instrument.
inline std::vector<Note> PlayedBy(int instrument)
{
    std::vector<Note> notes;
    for (const PlayedNote& p : RecordingInstrument::log())
        if (p.instrument == instrument)
            notes.push_back(p.note);
    return notes;
}

// One run of a generator on the test clock, with its standard output captured: `run` makes
// and deletes it (seeding first as it needs). At each note the instrument records what
// `probe` returns, given the captured console (ConsoleSoFar, or any other view of the
// test's); nothing without a probe.
struct GeneratorRun
{
    std::string out; // everything it printed
    Uint32 returned; // the test clock when it returned
};
using RunProbe = std::function<std::string(const StdoutToFile& console)>;
inline GeneratorRun RunOnTestClock(TestClock::Sleep sleep, const std::function<void()>& run,
                                   const RunProbe& probe = nullptr)
{
    TestClock clock(sleep);
    StdoutToFile capture;
    RecordingInstrument::Reset(probe ? RecordingInstrument::Probe([&] { return probe(capture); })
                                     : RecordingInstrument::Probe());
    run();
    GeneratorRun result{"", TestClock::Now()};
    RecordingInstrument::StopProbe();
    result.out = capture.text();
    return result;
}
inline std::string ConsoleSoFar(const StdoutToFile& console) { return console.text(); }

// Same degree, octave, alteration and duration.
inline bool SameNote(const Note& a, const Note& b)
{
    return a.getNoteValue() == b.getNoteValue() && a.getOctav() == b.getOctav() &&
           a.getAlteration() == b.getAlteration() && a.getTemp() == b.getTemp();
}

// Every note of the played log is the expected one and is held for its duration, not less
// and not more: until the next note starts, or for the last one until the generator
// returned.
inline void ExpectEachNoteHeldForItsDuration(const std::vector<Note>& expected, Uint32 returned)
{
    const std::vector<PlayedNote>& played = RecordingInstrument::log();
    ASSERT_EQ(played.size(), expected.size());
    for (size_t k = 0; k < played.size(); k++) {
        EXPECT_TRUE(SameNote(played[k].note, expected[k])) << k;
        const Uint32 end = k + 1 < played.size() ? played[k + 1].tick : returned;
        EXPECT_EQ(end - played[k].tick, static_cast<Uint32>(expected[k].getTemp())) << "note " << k;
    }
}

#endif
