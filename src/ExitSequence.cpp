// The exit's steps, in their order.

#include "ExitSequence.h"

#include <SDL.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "LeakCheck.h"
#include "Process.h"
#ifdef TONARELLE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Handed before the exit, on the main thread, which runs the exit.
void (*g_closeAudio)() = nullptr;
bool g_quitSDL = false;
bool g_flushConsole = false;
bool g_registered = false;

// Set from whichever thread finds the display lost, or SDL's quit under way.
std::atomic<bool> g_displayLost{false};
std::atomic<bool> g_quittingSDL{false};

void RunExitSequence()
{
    if (g_closeAudio != nullptr)
        g_closeAudio();
    if (g_quitSDL) {
        // SDL_Quit would wait forever on a dead connection, and so might what runs after it
        // (the libraries' own exit handlers).
        if (g_displayLost)
            ExitAtOnce();
#ifdef TONARELLE_LEAK_CHECK
        // SDL_Quit unloads SDL 2 and its GL driver, after which a leak of theirs can no longer
        // be traced to its library and the suppressions of system libraries no longer match it.
        __lsan_do_leak_check();
#endif
        g_quittingSDL = true;
        SDL_Quit();
    }
    if (g_flushConsole)
        FlushConsole(); // last, once the rest has printed
}

void RegisterOnce()
{
    if (g_registered)
        return;
    g_registered = true;
    atexit(RunExitSequence);
}

} // namespace

void OnExitCloseAudio(void (*close)())
{
    g_closeAudio = close;
    RegisterOnce();
}

void OnExitQuitSDL()
{
    g_quitSDL = true;
    RegisterOnce();
}

void OnExitFlushConsole()
{
    g_flushConsole = true;
    RegisterOnce();
}

bool NoteDisplayLost()
{
    return !g_displayLost.exchange(true);
}

bool QuittingSDLAtExit()
{
    return g_quittingSDL;
}

// What is still buffered in the C library's streams is written first, as exit() would (the
// console's, and a file written through them: SDL's disk audio driver's recording, whose
// device the audio engine may have left closing), and the console is given its time to take it.
void ExitAtOnce()
{
    FlushConsole();
    _exit(1);
}
