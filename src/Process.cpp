// The standard descriptors, the signals that ask the program to end, and the exit deadline.

#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "LeakCheck.h"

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

void OnExitDeadline(int)
{
    static const char kMessage[] = "The program did not end in time: ended at once, without its clean-up\n";
    const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)written; // a console that is gone: nothing else to say it on
    _exit(1);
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

void ArmExitDeadline()
{
    if (g_deadlineArmed.exchange(true))
        return;
    struct sigaction action = {};
    action.sa_handler = OnExitDeadline;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(kExitDeadlineSeconds);
}
