// The console's queue (what it keeps, drops and tells), and the relay on real pipes: a
// console that takes nothing holds no write of the program, and the lines come out in order
// once it reads again. The relay's cases run in a child process of their own (death tests),
// since each changes the whole process's descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Console.h"
#include "LeakCheck.h"

namespace {

// -- the queue ------------------------------------------------------------------------------

// A step: the program's output (put), or the console taking everything the queue holds.
struct Step
{
    enum { kPut, kTake } what;
    std::string text;
};
Step Put(const std::string& text)
{
    return {Step::kPut, text};
}
const Step kTake = {Step::kTake, ""};

struct QueueCase
{
    const char* name;
    std::vector<Step> steps;
    std::string written;   // what the console got, in all
    std::string left;      // what the queue still holds at the end
};

std::string Line(char c, size_t length) // `length` bytes, its line end included
{
    return std::string(length - 1, c) + "\n";
}

std::string Told(unsigned long long n)
{
    return "Console: " + std::to_string(n) + (n == 1 ? " line" : " lines") +
           " dropped while the console was not reading\n";
}

std::string Taken(ConsoleQueue& queue)
{
    std::string out;
    while (queue.Size() > 0) {
        const char* data = nullptr;
        const size_t size = queue.Peek(&data);
        out.append(data, size);
        queue.Pop(size);
    }
    return out;
}

class QueueTest : public ::testing::TestWithParam<QueueCase>
{
};

TEST_P(QueueTest, KeepsDropsAndTells)
{
    const QueueCase& c = GetParam();
    ConsoleQueue queue(256);
    std::string written;
    for (const Step& step : c.steps) {
        if (step.what == Step::kPut)
            queue.Put(step.text.data(), step.text.size());
        else
            written += Taken(queue);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(Taken(queue), c.left);
}

const std::string kLong = Line('a', 200);

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueTest,
    ::testing::Values(
        QueueCase{"in order, a line's start at once",
                  {Put("1 250\n2 12"), kTake, Put("5\n\tcursmelodie : 1/8")},
                  "1 250\n2 12",
                  "5\n\tcursmelodie : 1/8"},
        QueueCase{"full: later lines dropped, told before the next that fits",
                  {Put(kLong), Put(Line('b', 60)), Put(Line('c', 60)), kTake, Put("d\n")},
                  kLong + Told(2),
                  "d\n"},
        QueueCase{"told as soon as the console took all, and once",
                  {Put(kLong), Put(Line('b', 60)), kTake, kTake},
                  kLong + Told(1),
                  ""},
        QueueCase{"a line's rest that does not fit: dropped, the count on a line of its own",
                  {Put(std::string(200, 'x')), Put(std::string(80, 'y') + "\nz\n"), kTake},
                  std::string(200, 'x') + "\n" + Told(2),
                  ""},
        QueueCase{"a dropped line's rest, after the queue emptied, is dropped too",
                  {Put(kLong), Put(std::string(80, 'z')), kTake, Put("zz\n"), Put("ok\n")},
                  kLong + Told(1),
                  "ok\n"},
        QueueCase{"lines that wrap round the queue's end",
                  {Put(kLong), kTake, Put(Line('e', 100)), Put(Line('f', 100)), kTake, Put(Line('g', 150))},
                  kLong + Line('e', 100) + Line('f', 100),
                  Line('g', 150)}),
    [](const ::testing::TestParamInfo<QueueCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// -- the relay ------------------------------------------------------------------------------

// A pipe standing for a console, with a capacity of one page; full makes it take nothing
// until it is read.
struct Console
{
    int read = -1, write = -1;
    std::string prefill;

    explicit Console(bool full)
    {
        int ends[2];
        if (pipe(ends) != 0)
            exit(10);
        read = ends[0];
        write = ends[1];
        fcntl(write, F_SETPIPE_SZ, 4096);
        fcntl(read, F_SETFL, O_NONBLOCK);
        if (full) {
            fcntl(write, F_SETFL, O_NONBLOCK);
            const std::string page(4096, '.');
            ssize_t n;
            while ((n = ::write(write, page.data(), page.size())) > 0)
                prefill.append(page, 0, static_cast<size_t>(n));
            fcntl(write, F_SETFL, 0);
        }
    }

    // Reads what the console got until it ends with `last`, within 5 s; gives it all.
    std::string ReadUntil(const std::string& last)
    {
        std::string got;
        char buffer[4096];
        for (int k = 0; k < 5000; k++) {
            ssize_t n;
            while ((n = ::read(read, buffer, sizeof buffer)) > 0)
                got.append(buffer, static_cast<size_t>(n));
            if (got.size() >= last.size() && got.compare(got.size() - last.size(), last.size(), last) == 0)
                break;
            usleep(1000);
        }
        return got;
    }
};

timespec SecondsFromNow(int seconds)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += seconds;
    return at;
}

// Reports the outcome as the child's status: 0 when `ok`, else what was got, on stderr.
[[noreturn]] void Report(bool ok, const std::string& got)
{
    if (!ok)
        fprintf(stderr, "got %zu bytes: %.300s\n", got.size(), got.c_str());
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

// A console that takes nothing: the program's 1,000 lines (16 KB) are all written at once
// (an alarm would end the child otherwise); the queue keeps the first 256 (4 KB), and once the
// console reads again they come out, then the count of the other 744, then what came after.
TEST(ConsoleRelayTest, StalledConsoleHoldsNoWriteAndTellsWhatWasDropped)
{
    EXPECT_EXIT(
        {
            Console console(true);
            dup2(console.write, STDOUT_FILENO);
            if (!StartConsoleRelay(4096))
                exit(11);
            alarm(5);
            std::string kept;
            for (int k = 0; k < 1000; k++) {
                char line[32];
                snprintf(line, sizeof line, "line %010d\n", k);
                fputs(line, stdout);
                fflush(stdout);
                if (k < 256)
                    kept += line;
            }
            alarm(0);
            // The console reads again once the relay has taken every line from its pipe (and
            // so has put it in its queue, or dropped it).
            int inPipe = 1;
            for (int k = 0; k < 5000 && inPipe > 0; k++)
                if (ioctl(STDOUT_FILENO, FIONREAD, &inPipe) != 0 || inPipe > 0)
                    usleep(1000);
            const std::string told = console.ReadUntil(Told(744));
            printf("after\n");
            fflush(stdout);
            const std::string got = told + console.ReadUntil("after\n");
            Report(got == console.prefill + kept + Told(744) + "after\n" && WaitForConsole(SecondsFromNow(1)), got);
        },
        ::testing::ExitedWithCode(0), "");
}

// Channel 5 prints a beat's position without a line end: it reaches the console at once.
TEST(ConsoleRelayTest, LineStartReachesTheConsoleAtOnce)
{
    EXPECT_EXIT(
        {
            Console console(false);
            dup2(console.write, STDOUT_FILENO);
            if (!StartConsoleRelay())
                exit(11);
            printf("\ncursbasse : 0/8\tcursmelodie : 0/8");
            fflush(stdout);
            const std::string got = console.ReadUntil("0/8\tcursmelodie : 0/8");
            Report(got == "\ncursbasse : 0/8\tcursmelodie : 0/8", got);
        },
        ::testing::ExitedWithCode(0), "");
}

// Standard output and standard error on one console keep the order in which they were
// written.
TEST(ConsoleRelayTest, OutputAndErrorOnOneConsoleKeepTheirOrder)
{
    EXPECT_EXIT(
        {
            Console console(false);
            dup2(console.write, STDOUT_FILENO);
            dup2(console.write, STDERR_FILENO);
            if (!StartConsoleRelay())
                exit(11);
            std::string sent;
            for (int k = 0; k < 200; k++) {
                const int fd = (k % 3 == 0) ? STDERR_FILENO : STDOUT_FILENO;
                const std::string line = std::to_string(k) + (fd == STDERR_FILENO ? " err\n" : " out\n");
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    exit(12);
                sent += line;
            }
            const std::string got = console.ReadUntil("199 out\n");
            Report(got == sent, got);
        },
        ::testing::ExitedWithCode(0), "");
}

// A console that went away (its reader quit) loses the output without a word: the program
// goes on, and the relay is done with it.
TEST(ConsoleRelayTest, OutputToAConsoleThatWentAwayIsLost)
{
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            Console console(false);
            dup2(console.write, STDOUT_FILENO);
            close(console.read);
            if (!StartConsoleRelay())
                exit(11);
            for (int k = 0; k < 100; k++)
                printf("line %d\n", k);
            fflush(stdout);
            Report(WaitForConsole(SecondsFromNow(2)), "");
        },
        ::testing::ExitedWithCode(0), "");
}

// Under a memory limit the relay's threads cannot start: the descriptors stay as they are.
[[noreturn]] void StartRelayUnderAMemoryLimit()
{
    struct stat before;
    struct stat after;
    fstat(STDOUT_FILENO, &before);
    // The address space in use now, and a little: no thread stack or queue fits.
    FILE* status = fopen("/proc/self/status", "r");
    char line[128];
    long kib = 0;
    while (status && fgets(line, sizeof line, status))
        if (sscanf(line, "VmSize: %ld kB", &kib) == 1)
            break;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(kib + 256) * 1024;
    if (kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
        exit(10);
    const bool started = StartConsoleRelay();
    fstat(STDOUT_FILENO, &after);
    Report(!started && before.st_ino == after.st_ino && ConsoleSink(STDOUT_FILENO) == STDOUT_FILENO, "");
}

TEST(ConsoleRelayTest, WithoutItsThreadsTheDescriptorsStayAsTheyAre)
{
#ifdef TONARELLE_LEAK_CHECK
    GTEST_SKIP() << "AddressSanitizer's allocator ends the process on a memory limit";
#endif
    EXPECT_EXIT(StartRelayUnderAMemoryLimit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
