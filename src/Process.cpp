// The standard descriptors, the signals that ask the program to end, and the exit deadline.

#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "AudioEngine.h"
#include "Console.h"
#include "ExitSequence.h"
#include "LeakCheck.h"
#ifdef TONARELLE_LEAK_CHECK
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Both are read and written by signal handlers: lock-free atomics.
std::atomic<bool> g_endRequested{false};
std::atomic<bool> g_deadlineArmed{false};

// A signal handler writes a byte here so that a wait sleeping in poll wakes up, whichever
// thread the signal interrupted; the reading end is EndRequestFd().
int g_endPipe[2] = {-1, -1};

#ifdef TONARELLE_LEAK_CHECK
constexpr unsigned kExitDeadlineSeconds = 5; // the leak check alone takes up to a second
#else
constexpr unsigned kExitDeadlineSeconds = 1;
#endif
// The audio's close is one step of the exit, bounded by the engine itself.
static_assert(AUDIO_ENGINE_RELEASE_MS < kExitDeadlineSeconds * 1000, "the audio's close ends well within the exit's deadline");
// What the console is given at exit to write out what is queued, from the exit's start.
constexpr std::int64_t kConsoleDrainNs = kExitDeadlineSeconds * 1000000000LL / 2;

// When the exit deadline was armed (CLOCK_MONOTONIC, in ns): the exit's start; 0 before.
std::atomic<std::int64_t> g_exitStartNs{0};

std::int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

timespec AfterNs(std::int64_t start, std::int64_t ns)
{
    const std::int64_t at = start + ns;
    return timespec{static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
}

// The line goes straight to the console as inherited: what is queued for it will not be
// written. A console that takes nothing (a terminal paused with Ctrl-S) would hold the
// write, inside this handler, for good: a second alarm, which may interrupt it (SA_NODEFER),
// ends the process at once.
void OnExitDeadline(int)
{
    static std::atomic<bool> entered{false};
    if (entered.exchange(true))
        _exit(1);
    const itimerval again = {{0, 0}, {0, 200 * 1000}};
    setitimer(ITIMER_REAL, &again, nullptr);
    static const char kMessage[] = "The program did not end in time: ended at once, without its clean-up\n";
    const ssize_t written = write(ConsoleSink(STDERR_FILENO), kMessage, sizeof kMessage - 1);
    (void)written; // a console that is gone: nothing else to say it on
    _exit(1);
}

// What the console still holds when the process ends on an error (abort: a failed assertion,
// an uncaught exception; a sanitizer's report) is written out first, within the time an exit
// has for it.
void WaitForConsoleBeforeDeath()
{
    WaitForConsole(AfterNs(MonotonicNs(), kConsoleDrainNs));
}

void OnAbort(int)
{
    const int savedErrno = errno;
    WaitForConsoleBeforeDeath();
    errno = savedErrno;
    raise(SIGABRT); // the default action now (SA_RESETHAND), once this returns
}

void OnEndSignal(int)
{
    const int savedErrno = errno;
    g_endRequested = true;
    ArmExitDeadline(); // the program's exit may already be under way, or hang
    if (g_endPipe[1] >= 0) {
        const ssize_t written = write(g_endPipe[1], "", 1);
        (void)written; // a full pipe is already readable
    }
    errno = savedErrno;
}

// A closed descriptor would be taken by the next file or connection opened (SDL's X
// connection, say), and what the program prints would be written there.
void OpenOnNullIfClosed(int fd)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) { // the lower descriptors are open: not expected
        dup2(opened, fd);
        close(opened);
    }
}

// A signal inherited as ignored stays ignored: `nohup` ignores SIGHUP, a shell ignores
// SIGINT for a job it starts in the background.
void EndOnSignal(int signalNumber)
{
    struct sigaction inherited = {};
    if (sigaction(signalNumber, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN)
        return;
    struct sigaction action = {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // other threads' calls go on; the main thread's poll wakes
    sigaction(signalNumber, &action, nullptr);
}

} // namespace

void SetUpProcess()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        OpenOnNullIfClosed(fd);
    if (StartConsoleRelay()) {
        OnExitFlushConsole();
        struct sigaction action = {};
        action.sa_handler = OnAbort;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGABRT, &action, nullptr);
#ifdef TONARELLE_LEAK_CHECK
        __sanitizer_set_death_callback(WaitForConsoleBeforeDeath);
#endif
    }
    signal(SIGPIPE, SIG_IGN);
    if (g_endPipe[0] < 0 && pipe2(g_endPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_endPipe[0] = g_endPipe[1] = -1; // a signal then wakes the main thread's poll only if
                                          // it lands there; else the deadline ends the program
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        EndOnSignal(signalNumber);
}

bool EndRequested()
{
    return g_endRequested;
}

int EndRequestFd()
{
    return g_endPipe[0];
}

void FlushConsole()
{
    fflush(nullptr);
    const std::int64_t exitStart = g_exitStartNs.load();
    WaitForConsole(AfterNs(exitStart != 0 ? exitStart : MonotonicNs(), kConsoleDrainNs));
}

void ArmExitDeadline()
{
    if (g_deadlineArmed.exchange(true))
        return;
    g_exitStartNs = MonotonicNs();
    struct sigaction action = {};
    action.sa_handler = OnExitDeadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER; // a second alarm may cut the handler's own write short
    sigaction(SIGALRM, &action, nullptr);
    alarm(kExitDeadlineSeconds);
}
