// The console's queues and the threads that fill them and write them out.

#include "Console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

// -- ConsoleQueue ---------------------------------------------------------------------------

namespace {

int FormatDropped(char* line, size_t size, bool lineOpen, unsigned long long dropped)
{
    return snprintf(line, size, "%sConsole: %llu line%s dropped while the console was not reading\n",
                    lineOpen ? "\n" : "", dropped, dropped == 1 ? "" : "s");
}

} // namespace

ConsoleQueue::ConsoleQueue(size_t capacity)
    : m_ring(new (std::nothrow) char[std::max(capacity, kMinCapacity)]),
      m_capacity(m_ring ? std::max(capacity, kMinCapacity) : 0)
{
}

void ConsoleQueue::Put(const char* data, size_t size)
{
    while (size > 0) {
        const char* newline = static_cast<const char*>(memchr(data, '\n', size));
        const size_t segment = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : size;
        const bool endsLine = newline != nullptr;
        if (m_dropping) {
            m_dropping = !endsLine;
        } else if (m_size + (m_dropped > 0 ? NoticeSize() : 0) + segment <= m_capacity) {
            if (m_dropped > 0)
                TellDropped();
            Append(data, segment);
            m_lineOpen = !endsLine;
        } else {
            // A line whose start went out already loses its rest: it counts as dropped too,
            // and the count starts on a line of its own.
            ++m_dropped;
            m_dropping = !endsLine;
        }
        data += segment;
        size -= segment;
    }
}

size_t ConsoleQueue::Peek(const char** data) const
{
    *data = m_ring.get() + m_head;
    return std::min(m_size, m_capacity - m_head);
}

void ConsoleQueue::Pop(size_t size)
{
    size = std::min(size, m_size);
    m_head = (m_head + size) % m_capacity;
    m_size -= size;
    if (m_size == 0 && m_dropped > 0)
        TellDropped(); // the console reads again: it is told at once, not with the next line
}

void ConsoleQueue::Append(const char* data, size_t size)
{
    const size_t tail = (m_head + m_size) % m_capacity;
    const size_t first = std::min(size, m_capacity - tail);
    memcpy(m_ring.get() + tail, data, first);
    memcpy(m_ring.get(), data + first, size - first);
    m_size += size;
}

size_t ConsoleQueue::NoticeSize() const
{
    return static_cast<size_t>(FormatDropped(nullptr, 0, m_lineOpen, m_dropped));
}

void ConsoleQueue::TellDropped()
{
    char line[128];
    const int size = FormatDropped(line, sizeof line, m_lineOpen, m_dropped);
    Append(line, static_cast<size_t>(std::min<int>(size, sizeof line - 1)));
    m_lineOpen = false;
    m_dropped = 0;
}

// -- the relay ------------------------------------------------------------------------------

namespace {

// One console: the pipe that the program's descriptor 1 or 2 (or both) now writes into, and
// the console's own descriptor.
struct Relay;

struct Stream
{
    Stream(Relay& owner, size_t capacity) : relay(owner), queue(capacity) {}

    Relay& relay;
    int pipeRead = -1;  // non-blocking
    int pipeWrite = -1; // until it is put on descriptor 1 or 2
    int sink = -1;
    bool atEnd = false; // every writer of the pipe closed it
    ConsoleQueue queue;
    std::condition_variable filled;
    // Read without the lock, by WaitForConsole: what the queue holds, and whether a read from
    // the pipe is under way (its bytes are then in neither place).
    std::atomic<size_t> unwritten{0};
    std::atomic<bool> reading{false};
};

struct Relay
{
    std::mutex lock;
    Stream* streams[2] = {nullptr, nullptr};
    int count = 0;
    bool stopping = false; // a thread could not start: the others end
    char buffer[1 << 16];  // the reader's
};

// Set once the relay runs; never freed, since its threads run until the process ends. One
// that could not start stays too: threads of it may still be ending.
std::atomic<Relay*> g_relay{nullptr};
Relay* g_abandoned = nullptr;
std::atomic<int> g_sinks[3] = {{-1}, {-1}, {-1}};

// Writes at most `size` bytes to the console, waiting as long as it takes; gives how many
// are done with: written, or lost when the console went away (a reader that quit, a closed
// terminal, a full disk), as they were before there was a relay.
size_t WriteSome(int fd, const char* data, size_t size)
{
    for (;;) {
        const ssize_t written = write(fd, data, size);
        if (written > 0)
            return static_cast<size_t>(written);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else made the shared description non-blocking: wait as a blocking
            // write would.
            pollfd writable = {fd, POLLOUT, 0};
            poll(&writable, 1, 100);
            continue;
        }
        return size;
    }
}

void* WriteOut(void* argument)
{
    Stream& stream = *static_cast<Stream*>(argument);
    Relay& relay = stream.relay;
    std::unique_lock<std::mutex> held(relay.lock);
    for (;;) {
        stream.filled.wait(held, [&] { return relay.stopping || stream.queue.Size() > 0; });
        if (relay.stopping)
            return nullptr;
        const char* data = nullptr;
        const size_t size = stream.queue.Peek(&data);
        held.unlock(); // the reader only appends: these bytes stay in place
        const size_t done = WriteSome(stream.sink, data, size);
        held.lock();
        stream.queue.Pop(done);
        stream.unwritten = stream.queue.Size();
    }
}

// Takes what the program wrote as soon as it is in a pipe, so that the program's writes
// never wait.
void* ReadPipes(void* argument)
{
    Relay& relay = *static_cast<Relay*>(argument);
    for (;;) {
        pollfd readable[2];
        bool any = false;
        for (int k = 0; k < relay.count; k++) {
            const Stream& stream = *relay.streams[k];
            readable[k] = {stream.atEnd ? -1 : stream.pipeRead, POLLIN, 0};
            any = any || !stream.atEnd;
        }
        if (!any)
            return nullptr;
        if (poll(readable, static_cast<nfds_t>(relay.count), -1) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        for (int k = 0; k < relay.count; k++) {
            if (readable[k].revents == 0)
                continue;
            Stream& stream = *relay.streams[k];
            stream.reading = true;
            {
                std::lock_guard<std::mutex> held(relay.lock);
                if (relay.stopping)
                    return nullptr;
                const ssize_t got = read(stream.pipeRead, relay.buffer, sizeof relay.buffer);
                if (got > 0)
                    stream.queue.Put(relay.buffer, static_cast<size_t>(got));
                else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    stream.atEnd = true;
                stream.unwritten = stream.queue.Size();
            }
            stream.reading = false;
            stream.filled.notify_one();
        }
    }
}

// The relay's threads take no signal: the program's handlers run where they ran before.
bool StartThread(void* (*run)(void*), void* argument)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, std::max<size_t>(PTHREAD_STACK_MIN, 128 * 1024));
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, run, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

bool SameConsole(int a, int b)
{
    struct stat first, second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino && first.st_rdev == second.st_rdev;
}

bool OpenStream(Stream& stream, int fd)
{
    if (!stream.queue.Usable())
        return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    stream.pipeRead = ends[0];
    stream.pipeWrite = ends[1];
    fcntl(stream.pipeRead, F_SETFL, fcntl(stream.pipeRead, F_GETFL) | O_NONBLOCK); // our own pipe
    stream.sink = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return stream.sink >= 0;
}

void CloseStream(Stream& stream)
{
    for (int fd : {stream.pipeRead, stream.pipeWrite, stream.sink})
        if (fd >= 0)
            close(fd);
}

// Gives up a relay that could not start: its threads end.
void Abandon(Relay& relay)
{
    {
        std::lock_guard<std::mutex> held(relay.lock);
        relay.stopping = true;
    }
    for (int k = 0; k < relay.count; k++)
        relay.streams[k]->filled.notify_all();
}

} // namespace

bool StartConsoleRelay(size_t capacity)
{
    if (g_relay.load() != nullptr)
        return false;
    Relay* relay = new (std::nothrow) Relay;
    if (relay == nullptr)
        return false;
    const bool shared = SameConsole(STDOUT_FILENO, STDERR_FILENO);
    relay->count = shared ? 1 : 2;
    bool opened = true;
    for (int k = 0; k < relay->count && opened; k++) {
        relay->streams[k] = new (std::nothrow) Stream(*relay, capacity);
        opened = relay->streams[k] != nullptr && OpenStream(*relay->streams[k], k == 0 ? STDOUT_FILENO : STDERR_FILENO);
    }
    if (opened) {
        int started = 0;
        while (started < relay->count && StartThread(WriteOut, relay->streams[started]))
            started++;
        if (started == relay->count && StartThread(ReadPipes, relay)) {
            const bool terminal = isatty(STDOUT_FILENO);
            Stream& out = *relay->streams[0];
            Stream& err = *relay->streams[relay->count - 1];
            dup2(out.pipeWrite, STDOUT_FILENO);
            dup2(err.pipeWrite, STDERR_FILENO);
            for (int k = 0; k < relay->count; k++) {
                close(relay->streams[k]->pipeWrite);
                relay->streams[k]->pipeWrite = -1;
            }
            if (terminal) // as the C library would have chosen for the terminal
                setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
            g_sinks[STDOUT_FILENO] = out.sink;
            g_sinks[STDERR_FILENO] = err.sink;
            g_relay = relay;
            return true;
        }
        Abandon(*relay);
        g_abandoned = relay;
    }
    for (int k = 0; k < relay->count; k++)
        if (relay->streams[k] != nullptr)
            CloseStream(*relay->streams[k]);
    return false;
}

bool WaitForConsole(const timespec& deadline)
{
    const Relay* relay = g_relay.load();
    if (relay == nullptr)
        return true;
    for (;;) {
        bool written = true;
        for (int k = 0; k < relay->count; k++) {
            const Stream& stream = *relay->streams[k];
            int inPipe = 0;
            // In this order: bytes leave the pipe only while `reading` is set, and are in the
            // queue's count before it falls.
            if (ioctl(stream.pipeRead, FIONREAD, &inPipe) != 0 || inPipe > 0 || stream.reading ||
                stream.unwritten > 0)
                written = false;
        }
        if (written)
            return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            return false;
        const timespec step = {0, 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

int ConsoleSink(int fd)
{
    const int sink = (fd == STDOUT_FILENO || fd == STDERR_FILENO) ? g_sinks[fd].load() : -1;
    return sink >= 0 ? sink : fd;
}
