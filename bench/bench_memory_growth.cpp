// Memory growth: each melody generator run twice in a row, and the information panel
// built, drawn and destroyed 1,000 times, on the program's own start-up (window, audio
// system, font library) under SDL's dummy video and audio drivers. The generators wait on
// a simulated clock: what they keep does not depend on how long their notes last. Prints the process's
// resident size and glibc's heap in use before and after; a second run of a generator or
// the panels after the first few may not keep memory.
//
//     bench_memory_growth [--check]   (run from the source folder, where rsrc/ lives)
//
// With --check the exit status is 1 when the heap in use grows by more than a generous
// bound (a leak of a sample, a surface or a font per run is far above it), so that a
// test can catch gross growth without failing on noise.

#include <SDL.h>
#include <SDL_ttf.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "PrintWindows.h"
#include "SDL_Init.h"
#include "instrument/Fmod.h"
#include "render/RenderSupport.h"

void PlayChannel(int channel);

namespace {

constexpr int kPanels = 1000;
constexpr int kPanelWarmUp = 10;
// Bounds for --check, in bytes of heap in use.
constexpr long kGeneratorBound = 2L << 20; // second run of a generator against its first
constexpr long kPanelBound = 1L << 20;     // 990 panels against the first 10

struct Memory {
    long rssKb;
    long heapBytes; // allocated by malloc and still in use (arena and mmapped blocks)
};

Memory measure()
{
    malloc_trim(0);
    Memory m{0, 0};
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            m.rssKb = std::atol(line.c_str() + 6);
    const struct mallinfo2 info = mallinfo2();
    m.heapBytes = static_cast<long>(info.uordblks + info.hblkhd);
    return m;
}

// Standard output and error of the generators go nowhere while they run (channel 1 prints
// its notes, channel 2's panels report their empty lines).
class Quiet
{
public:
    Quiet()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        std::cout.flush();
        savedOut_ = dup(STDOUT_FILENO);
        savedErr_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        std::cout.flush();
        dup2(savedOut_, STDOUT_FILENO);
        dup2(savedErr_, STDERR_FILENO);
        close(savedOut_);
        close(savedErr_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int savedOut_, savedErr_;
};

// A clock whose sleeps pass at once.
Uint32 g_simulatedTicks = 0;
Uint32 simulatedTicks() { return g_simulatedTicks; }
void simulatedSleep(Uint32 ms) { g_simulatedTicks += ms == 0 ? 1 : ms; }

void showPanel()
{
    SDL_Rect rect;
    rect.x = 0;
    rect.y = 0;
    rect.w = 500;
    rect.h = 500;
    PrintWindow panel("Info /!\\", "New Game\nContinue Game\nMagasin\nEditeur\nQuitter ", rect, 250);
    panel.SetShow(true);
    panel.Blit();
}

void printRow(const char* what, const Memory& before, const Memory& after)
{
    std::printf("%-28s %10ld %10ld %+10ld   %12ld %12ld %+12ld\n", what, before.rssKb, after.rssKb,
                after.rssKb - before.rssKb, before.heapBytes, after.heapBytes, after.heapBytes - before.heapBytes);
}

} // namespace

int main(int argc, char** argv)
{
    const bool checkGrowth = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);

    GeneratorClock() = RenderClock{simulatedTicks, simulatedSleep};
    sdl = new SDL();
    g_fmod = new FMOD(8);
    TTF_Init();

    const Memory start = measure();
    std::printf("start-up: VmRSS %ld kB, heap in use %ld bytes\n\n", start.rssKb, start.heapBytes);
    std::printf("%-28s %10s %10s %10s   %12s %12s %12s\n", "", "VmRSS kB", "", "growth", "heap bytes", "",
                "growth");

    bool failed = false;
    for (int channel : {1, 2, 4, 5}) {
        const Memory before = measure();
        {
            Quiet quiet;
            PlayChannel(channel);
        }
        const Memory afterFirst = measure();
        {
            Quiet quiet;
            PlayChannel(channel);
        }
        const Memory afterSecond = measure();
        char label[64];
        std::snprintf(label, sizeof label, "channel %d, first run", channel);
        printRow(label, before, afterFirst);
        std::snprintf(label, sizeof label, "channel %d, second run", channel);
        printRow(label, afterFirst, afterSecond);
        if (afterSecond.heapBytes - afterFirst.heapBytes > kGeneratorBound) {
            std::printf("  channel %d: the second run kept %ld bytes more than the first\n", channel,
                        afterSecond.heapBytes - afterFirst.heapBytes);
            failed = true;
        }
    }

    const Memory panelsStart = measure();
    {
        Quiet quiet;
        for (int i = 0; i < kPanelWarmUp; i++)
            showPanel();
    }
    const Memory warm = measure();
    {
        Quiet quiet;
        for (int i = kPanelWarmUp; i < kPanels; i++)
            showPanel();
    }
    const Memory panelsEnd = measure();
    printRow("panels 1 to 10", panelsStart, warm);
    printRow("panels 11 to 1000", warm, panelsEnd);
    const long perPanel = (panelsEnd.heapBytes - warm.heapBytes) / (kPanels - kPanelWarmUp);
    std::printf("  heap kept per panel after the first 10: %ld bytes\n", perPanel);
    if (panelsEnd.heapBytes - warm.heapBytes > kPanelBound) {
        std::printf("  panels: %d panels kept %ld bytes\n", kPanels - kPanelWarmUp, panelsEnd.heapBytes - warm.heapBytes);
        failed = true;
    }

    std::printf("\n%s\n", failed ? "memory grows" : "no growth beyond the bounds");
    return (checkGrowth && failed) ? 1 : 0;
}
