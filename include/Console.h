#ifndef CONSOLE_H
#define CONSOLE_H

// What the program prints reaches its console (standard output and standard error) through
// queues of its own, written out by threads of its own: a console that takes nothing for a
// while (a terminal paused with Ctrl-S, a pipe nobody reads) never holds the program, and
// one that went away loses the output without a word.

#include <time.h>

#include <cstddef>
#include <memory>

// The bytes of one console stream on their way out, in order. It holds at most `capacity`
// bytes: beyond that whole lines are dropped and counted, and as soon as there is room again
// one line says how many, on a line of its own. The start of a line goes out as soon as it
// comes: a line is never held back for its end. Not thread-safe; no allocation after the
// constructor.
class ConsoleQueue
{
public:
    explicit ConsoleQueue(size_t capacity);
    // False when its memory could not be had (a memory limit): it must not be used.
    bool Usable() const { return m_ring != nullptr; }

    // The program's output, as it comes.
    void Put(const char* data, size_t size);
    // The oldest bytes not written yet, in one run (more may follow it): their count, and
    // where they are. They stay in place until Pop.
    size_t Peek(const char** data) const;
    // The `size` oldest bytes are written (or lost).
    void Pop(size_t size);
    size_t Size() const { return m_size; }
    // Lines dropped and not told yet.
    unsigned long long Dropped() const { return m_dropped; }

    // The smallest capacity: room for the line that counts the dropped ones, and some.
    static constexpr size_t kMinCapacity = 256;

private:
    void Append(const char* data, size_t size);
    void TellDropped();
    size_t NoticeSize() const;

    std::unique_ptr<char[]> m_ring;
    size_t m_capacity;
    size_t m_head = 0;         // the oldest byte
    size_t m_size = 0;
    bool m_lineOpen = false;   // the last byte queued (or told dropped) does not end a line
    bool m_dropping = false;   // the rest of the line coming in is dropped
    unsigned long long m_dropped = 0;
};

// What each console stream may hold while its console takes nothing.
constexpr size_t kConsoleQueueBytes = 1 << 20;

// From now on, descriptors 1 and 2 are pipes read at once by a thread of the program, which
// queues what comes (ConsoleQueue); a thread for each console writes the queue out to it,
// through the descriptor as inherited (its flags untouched: the description is shared with
// the shell). Standard output and standard error that were one console (a terminal, `2>&1`)
// share one queue, so that their lines keep their order. The standard output stays line-
// buffered on a terminal. When a thread cannot start (a memory limit), the descriptors are
// left as they are, and false is the result. Once per process, before anything is printed.
bool StartConsoleRelay(size_t capacity = kConsoleQueueBytes);

// Waits until everything written so far to descriptors 1 and 2 has been written out to
// the console (or was lost), or until the CLOCK_MONOTONIC time `deadline`; true if it was.
// What sits in the C library's buffers is not looked at. Async-signal-safe.
bool WaitForConsole(const timespec& deadline);

// The console's own descriptor for descriptor 1 or 2: what the relay writes to, or `fd`
// itself without the relay. Async-signal-safe.
int ConsoleSink(int fd);

#endif
