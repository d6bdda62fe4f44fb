// How long a piano takes to build: the first one (MIDI files rendered through FluidSynth)
// and the next ones (rendered files taken from the engine's cache), beside the time the
// fluidsynth command-line renderer takes for the same 21 files.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Engine.h"
#include "instrument/Fmod.h"
#include "instrument/PianoMid_Instrument.h"

namespace {

const char* const kDegrees[7] = {"do", "re", "mi", "fa", "sol", "la", "si"};

std::vector<std::string> sampleFiles()
{
    std::vector<std::string> files;
    for (int octave : {4, 3, 5})
        for (const char* d : kDegrees)
            files.push_back("rsrc/sound/pianoMid/octave" + std::to_string(octave) + "/" + d + ".mid");
    return files;
}

double timePiano()
{
    const double t0 = bench::nowMs();
    auto* piano = new PianoMid_Instrument();
    const double t1 = bench::nowMs();
    delete piano;
    return t1 - t0;
}

// Runs a shell command and returns its wall time in ms, or -1 if it failed.
double timeCommand(const std::string& command)
{
    const double t0 = bench::nowMs();
    const int rc = std::system(command.c_str());
    const double t1 = bench::nowMs();
    return rc == 0 ? t1 - t0 : -1;
}

} // namespace

int main(int, char** argv)
{
    if (!bench::enterProjectRoot(argv[0]))
        return 1;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    const int rounds = 5;
    std::vector<double> firstCold, firstWarm, second;
    for (int r = 0; r < rounds; r++) {
        // A new audio system each round, so that nothing is cached yet.
        // Cold: the piano is built at once, while the SoundFont still loads in the background.
        g_fmod = new FMOD(8);
        firstCold.push_back(timePiano());
        delete g_fmod;
        // Warm: the SoundFont has loaded, as when a key is pressed after start-up.
        g_fmod = new FMOD(8);
        SDL_Delay(1500);
        firstWarm.push_back(timePiano());
        for (int k = 0; k < 10; k++)
            second.push_back(timePiano());
        delete g_fmod;
        g_fmod = nullptr;
    }

    std::vector<double> cliEach, cliAll;
    const std::string sf = audio::soundFontPath();
    std::string allFiles;
    for (const std::string& f : sampleFiles())
        allFiles += " " + f;
    for (int r = 0; r < 3; r++) {
        double total = 0;
        for (const std::string& f : sampleFiles()) {
            const double t = timeCommand("fluidsynth -q -n -i -r 44100 -R 0 -C 0 -F /tmp/tonarelle-bench.wav " + sf + " " +
                                         f + " > /dev/null 2>&1");
            total = (t < 0 || total < 0) ? -1 : total + t;
        }
        cliEach.push_back(total);
        cliAll.push_back(timeCommand("fluidsynth -q -n -i -r 44100 -R 0 -C 0 -F /tmp/tonarelle-bench.wav " + sf +
                                     allFiles + " > /dev/null 2>&1"));
    }
    std::remove("/tmp/tonarelle-bench.wav");

    auto line = [](const char* what, const std::vector<double>& v, const char* target) {
        const bench::Stats s = bench::statsOf(v);
        std::printf("%-58s median %8.2f ms   max %8.2f ms   %s\n", what, s.median, s.max, target);
    };
    std::printf("Piano construction: 21 MIDI samples (%d rounds)\n", rounds);
    line("first piano, SoundFont already loaded", firstWarm, "(target < 150 ms)");
    line("first piano, built right after the audio system", firstCold, "(includes loading the SoundFont)");
    line("second and later pianos (cached renderings)", second, "(target < 5 ms)");
    std::printf("fluidsynth -F command line, same 21 files (3 rounds)\n");
    line("one process per file, 21 processes", cliEach, "");
    line("one process rendering the 21 files in a row", cliAll, "");
    return 0;
}
