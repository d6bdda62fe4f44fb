#ifndef AUDIO_TRACE_H
#define AUDIO_TRACE_H

// A record of the output's timing, for tests that must know where each start went without
// reading it back from the sound: every buffer the device takes (when it was asked for, and
// its first stream frame) and every start (when it was called, and the stream frame it was
// placed at). The mixing function records into room reserved beforehand; the file is written
// by the main thread once mixing has stopped.
//
// File format, one record a line, times in monotonicSeconds():
//   rate <frames per second>
//   latency <start latency in seconds>
//   dropped <records that found no room>
//   buffer <time> <first frame> <frames> <heard>
//                              asked for at <time>; its first frame heard at <heard>, as
//                              the sound server tells it or the model of the device's
//                              clock puts it
//   start <call time> <channel index> <frame>
//   restart <time> <seconds>   the line of heard times jumped at the buffer asked for at
//                              <time>: it came <seconds> later than the line foretold
//                              (negative: sooner); starts keep their spacing while music
//                              plays (the jump delays them), and move with it once a
//                              silence has reset the delay
// Records come in the order they were made: the starts placed in one buffer follow its
// buffer record. A start replaced on its channel before its first buffer has channel -1;
// one whose sound was released the moment it started is never heard, and not recorded.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace audio {

class OutputTrace
{
public:
    // Main thread. Starts tracing into `path` with room for `capacity` records (an empty
    // path leaves tracing off). The file is opened here, without blocking: only a regular
    // file (or a new one) is taken, anything else (a FIFO, a device, a folder) is refused
    // in one line on stderr and tracing stays off. Not callback-safe.
    void open(const std::string& path, size_t capacity);
    // Whether a file is to be written. Callback-safe.
    bool on() const { return !path_.empty(); }

    // A buffer asked for at `time`, starting at stream frame `firstFrame`, its first frame
    // heard at `heard`. Callback-safe: never allocates; a record that finds no room is only
    // counted.
    void buffer(double time, int64_t firstFrame, int frames, double heard);
    // A start called at `callTime` on `channel`, placed at stream frame `frame`. Callback-safe.
    void start(double callTime, int channel, int64_t frame);
    // The line of heard times jumped by `jump` seconds at the buffer asked for at `time`.
    // Callback-safe.
    void clockRestart(double time, double jump);

    // Main thread, once nothing mixes. Writes the file opened by open() from its start (with
    // the sample rate and the start latency in its header) and turns tracing off; false when
    // the file cannot be written. Not callback-safe.
    bool write(int rate, double latency);

private:
    enum class Kind { Buffer, Start, ClockRestart };
    struct Record {
        Kind kind;
        double time;
        int64_t frame; // first frame of a buffer, frame of a start, microseconds of a restart's jump
        int value;     // frames of a buffer, channel of a start
        double heard;  // when a buffer's first frame is heard
    };
    void add(const Record& r);

    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    std::string path_;                   // empty: tracing off
    std::unique_ptr<FILE, Closer> file_; // open from open() to write()
    std::vector<Record> records_;        // sized once in open()
    size_t used_ = 0;
    long dropped_ = 0;
};

} // namespace audio

#endif
