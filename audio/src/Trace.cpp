#include "Trace.h"

#include <cinttypes>
#include <cstdio>

namespace audio {

void OutputTrace::open(const std::string& path, size_t capacity)
{
    path_ = path;
    records_.assign(path.empty() ? 0 : capacity, Record{});
    used_ = 0;
    dropped_ = 0;
}

void OutputTrace::add(const Record& r)
{
    if (used_ < records_.size())
        records_[used_++] = r;
    else
        dropped_++;
}

void OutputTrace::buffer(double time, int64_t firstFrame, int frames)
{
    if (on())
        add(Record{Kind::Buffer, time, firstFrame, frames});
}

void OutputTrace::start(double callTime, int channel, int64_t frame)
{
    if (on())
        add(Record{Kind::Start, callTime, frame, channel});
}

bool OutputTrace::write(int rate, double latency)
{
    if (!on())
        return true;
    FILE* f = std::fopen(path_.c_str(), "w");
    bool ok = f != nullptr;
    if (ok) {
        std::fprintf(f, "rate %d\nlatency %.9f\ndropped %ld\n", rate, latency, dropped_);
        for (size_t k = 0; k < used_; k++) {
            const Record& r = records_[k];
            if (r.kind == Kind::Buffer)
                std::fprintf(f, "buffer %.9f %" PRId64 " %d\n", r.time, r.frame, r.value);
            else
                std::fprintf(f, "start %.9f %d %" PRId64 "\n", r.time, r.value, r.frame);
        }
        ok = std::fclose(f) == 0;
    }
    path_.clear();
    records_ = std::vector<Record>();
    return ok;
}

} // namespace audio
