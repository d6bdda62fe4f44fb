/*
 * Keeps timing records in memory while sound is mixed and prints them as text afterwards. open()
 * takes the file and sizes the records, the recording methods append to them through add(), and
 * write() prints them in that order and closes the file. A non-empty path_ is the switch the
 * others test, so it is set only when the file did open. Nothing here locks: Voices records under
 * its audio lock.
 */
#include "Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>

namespace audio {

namespace {

// The trace's file, opened for writing without blocking (a FIFO with no reader would block
// a plain open until one comes, and the program's exit with it), or null after one line
// on stderr.
FILE* openRegularFile(const std::string& path)
{
    // Without O_TRUNC, an existing file keeps its old content until write() cuts it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    // Kept now, because the stat() below may overwrite errno.
    const int error = errno;
    struct stat st;
    std::string refused;
    if (fd < 0) // a FIFO without a reader is refused here (ENXIO), a folder too (EISDIR)
        refused = (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) ? "not a regular file" : std::strerror(error);
    else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = "not a regular file";
    FILE* file = nullptr;
    if (refused.empty()) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // On success the stream owns fd; only the failure path below closes it by hand.
        file = fdopen(fd, "w");
        if (!file)
            refused = std::strerror(errno);
    }
    if (!file) {
        std::fprintf(stderr, "AudioEngine: cannot write the output trace %s (%s): no trace is kept\n", path.c_str(),
                     refused.c_str());
        if (fd >= 0)
            close(fd);
    }
    return file;
}

} // namespace

void OutputTrace::open(const std::string& path, size_t capacity)
{
    file_.reset(path.empty() ? nullptr : openRegularFile(path));
    path_ = file_ ? path : std::string();
    records_.assign(file_ ? capacity : 0, Record{});
    used_ = 0;
    dropped_ = 0;
}

void OutputTrace::add(const Record& r)
{
    // When full, the earliest records stay and later ones are counted: with room for 2, a third
    // leaves used_ at 2 and dropped_ at 1.
    if (used_ < records_.size())
        records_[used_++] = r;
    else
        dropped_++;
}

void OutputTrace::buffer(double time, int64_t firstFrame, int frames, double heard)
{
    if (on())
        add(Record{Kind::Buffer, time, firstFrame, frames, heard});
}

void OutputTrace::start(double callTime, int channel, int64_t frame)
{
    if (on())
        add(Record{Kind::Start, callTime, frame, channel, 0});
}

void OutputTrace::clockRestart(double time, double jump)
{
    // The jump travels in the integer frame field as microseconds: 0.0125 s is stored as 12500 and
    // printed as 0.012500.
    if (on())
        add(Record{Kind::ClockRestart, time, std::llround(jump * 1e6), 0, 0});
}

bool OutputTrace::write(int rate, double latency)
{
    if (!on())
        return true;
    FILE* f = file_.release();
    bool ok = ftruncate(fileno(f), 0) == 0; // what the file held before
    if (ok) {
        std::fprintf(f, "rate %d\nlatency %.9f\ndropped %ld\n", rate, latency, dropped_);
        for (size_t k = 0; k < used_; k++) {
            const Record& r = records_[k];
            if (r.kind == Kind::Buffer)
                std::fprintf(f, "buffer %.9f %" PRId64 " %d %.9f\n", r.time, r.frame, r.value, r.heard);
            else if (r.kind == Kind::Start)
                std::fprintf(f, "start %.9f %d %" PRId64 "\n", r.time, r.value, r.frame);
            else
                std::fprintf(f, "restart %.9f %.6f\n", r.time, static_cast<double>(r.frame) / 1e6);
        }
    }
    // fclose() comes first so that it runs even after a failure; it also flushes, so a full disk
    // may show only here.
    ok = std::fclose(f) == 0 && ok;
    path_.clear();
    records_ = std::vector<Record>();
    return ok;
}

} // namespace audio
