// The process's set-up: closed standard descriptors, the console's output, SIGPIPE, the
// signals that ask the program to end and the exit deadline. Each case runs in a child process of its own
// (a death test), since each changes what the whole process does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Console.h"
#include "Process.h"

namespace {

bool IsNullDevice(int fd)
{
    struct stat opened, null;
    return fstat(fd, &opened) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(opened.st_mode) &&
           opened.st_rdev == null.st_rdev;
}

bool Readable(int fd)
{
    pollfd watched = {fd, POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN);
}

// Otherwise the next file or connection opened would take their place (SDL's connection to
// the X server did, and the notes were written into it).
TEST(ProcessTest, ClosedStandardDescriptorsAreOpenedOnNull)
{
    EXPECT_EXIT(
        {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            SetUpProcess();
            const int next = open("/dev/zero", O_RDONLY);
            // Standard output reaches /dev/null through the console's queue.
            const bool ok = IsNullDevice(STDIN_FILENO) && IsNullDevice(ConsoleSink(STDOUT_FILENO)) &&
                            next > STDERR_FILENO;
            fprintf(stderr, ok ? "on /dev/null\n" : "not on /dev/null\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^on /dev/null");
}

// A reader that quit makes writes fail; it does not kill the program.
TEST(ProcessTest, WriteToAPipeWithoutReaderFails)
{
    EXPECT_EXIT(
        {
            SetUpProcess();
            int ends[2];
            if (pipe(ends) != 0)
                exit(2);
            close(ends[0]);
            exit(write(ends[1], "x", 1) == -1 && errno == EPIPE ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each signal asks the program to end, and wakes a wait that polls EndRequestFd().
TEST(ProcessTest, EndSignalsAskToEnd)
{
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        EXPECT_EXIT(
            {
                SetUpProcess();
                const bool before = EndRequested() || Readable(EndRequestFd());
                raise(signalNumber);
                exit(!before && EndRequested() && Readable(EndRequestFd()) ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// `nohup` starts a program with SIGHUP ignored: it must stay so.
TEST(ProcessTest, SignalInheritedAsIgnoredStaysIgnored)
{
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            SetUpProcess();
            raise(SIGHUP);
            exit(EndRequested() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// An exit that hangs after a signal (here: nothing ever looks at the request) is cut.
TEST(ProcessTest, ExitDeadlineEndsAHungProgram)
{
    EXPECT_EXIT(
        {
            SetUpProcess();
            raise(SIGTERM);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(1), "did not end in time");
}

// A pipe that takes nothing: full, and never read.
int FullPipe()
{
    int ends[2];
    if (pipe(ends) != 0)
        exit(10);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, '.');
    while (write(ends[1], page.data(), page.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    return ends[1];
}

// The line of a hung exit goes to stderr as inherited, and a stderr that takes nothing does
// not hold it: the process still ends, with status 1.
TEST(ProcessTest, ExitDeadlineEndsAHungProgramWhoseStderrTakesNothing)
{
    EXPECT_EXIT(
        {
            dup2(FullPipe(), STDERR_FILENO);
            SetUpProcess();
            raise(SIGTERM);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(1), "");
}

// What the program printed reaches the console before the process ends, at exit and before
// an abort.
TEST(ProcessTest, OutputReachesTheConsoleBeforeTheEnd)
{
    EXPECT_EXIT(
        {
            SetUpProcess();
            for (int k = 0; k < 2000; k++) // 200 KB, beyond the pipes' 64 KB
                fprintf(stderr, "line %04d of the output, as the console should get it all...............\n", k);
            fputs("last words", stderr);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "line 1999 of the output.*\nlast words$");
    EXPECT_EXIT(
        {
            SetUpProcess();
            fputs("before the abort\n", stderr);
            abort();
        },
        ::testing::KilledBySignal(SIGABRT), "before the abort");
}

// An exit whose console takes nothing gives up on it in time: status 0, no deadline.
TEST(ProcessTest, ExitWithAConsoleThatTakesNothingEndsInTime)
{
    EXPECT_EXIT(
        {
            dup2(FullPipe(), STDOUT_FILENO);
            SetUpProcess();
            for (int k = 0; k < 100; k++)
                printf("line %d\n", k);
            ArmExitDeadline(); // as an exit begins
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
