#ifndef AUDIO_OUTPUTSESSION_H
#define AUDIO_OUTPUTSESSION_H

// One open of the output, as the mixing sees it: where in the stream each start goes. Plain
// logic over the buffers' times, without a device, a thread or a clock of its own.
//
// A start called at time s is to be heard at s + latency(). Each buffer comes with the time
// its first frame is heard: the sound server's own answer where it gives one (PipeWire's),
// else a model of the device's clock fed by the times the buffers are asked for
// (OutputClock). The latency is fixed for the session, from its first buffer: what the
// stream reports from the request to the sound, plus one buffer (a start called just after
// a buffer waits for the next), plus one more buffer of margin where the report is a model.
//
// A server's stream whose latency grows under a melody (the graph's quantum made larger, a
// resampler put in at a change of rate) needs that much more on every start from then on: the
// delay below takes it at once, at the first buffer that tells it, so that the one note due
// across the change moves and the rest keep their spacing with it (followed note by note,
// each later start came late by however far its call fell from its buffer). A latency that
// shrinks leaves the delay as it is: the notes keep their spacing.
//
// Where the heard times jump (a stream that stood still, a graph that skipped a cycle, a
// model that found its device stalled), a melody keeps its spacing, every note in its place:
//  - a start already placed at or after the jump sounds that much later: the jump is added
//    to a delay on every later start, which keep their spacing with it;
//  - else the notes before sounded in time, and the later ones do too, as far as they can:
//    starts called while the stream stood still, whose time has gone by, are delayed as a
//    whole, as far as the earliest of them needs.
// The same delay holds back the starts made while the device was opening, which would
// otherwise be due before its first buffer. It is forgotten once nothing has sounded for
// kDelayForgottenSeconds (OutputTimes.h, with the session's other times).

#include <cstdint>

#include "OutputClock.h"
#include "OutputTimes.h"

namespace audio {

// Monotonic clock in seconds (CLOCK_MONOTONIC, as the sound server's): the time base of
// start stamps, of buffers and of the trace. Any thread, callback-safe.
double monotonicSeconds();

// The times of one buffer of the output.
struct BufferTime {
    double askedAt = 0;   // when the buffer was asked for (monotonic seconds)
    double heardAt = -1;  // when its first frame is heard, by the server's clock; < 0: not told
    // Seconds from the ask to the sound once the graph's cycles last as long as this buffer:
    // the latency the stream settles to; < 0: heardAt - askedAt. Where the graph has just
    // changed its quantum the two differ for a cycle (the cycle a buffer is asked in lasts
    // as long as the one before it).
    double settledLead = -1;
};

class OutputSession
{
public:
    explicit OutputSession(int rate);

    // A buffer about to be mixed: `frames` from stream frame `firstFrame`. `earliestWaiting`
    // is the earliest call time of the starts not placed yet (< 0: none), `sounding`
    // whether a voice sounds or waits to. Gives how far the line of heard times jumped at
    // this buffer (0: it did not).
    double onBuffer(const BufferTime& time, int64_t firstFrame, int frames, double earliestWaiting, bool sounding);

    // The stream frame of a start called at `stamp`: never before the current buffer.
    int64_t frameFor(double stamp) const;
    // The same, for a start being placed (the session keeps the latest).
    int64_t place(double stamp);
    // Seconds from a start's call to its sound (0 before the first buffer).
    double latency() const { return latency_; }
    // The delay every start gets now (see above).
    double delay() const { return delay_; }
    // When the current buffer's first frame is heard, by the server or the model.
    double heardAt() const { return heard_; }
    bool started() const { return buffers_ > 0; }
    // Whether the device's next buffer is overdue at `now` (more than kOverdueSeconds past
    // when it was due: by the model's line, or by the server's last buffer and its length).
    bool overdue(double now) const;

private:
    int rate_;
    OutputClock clock_;
    bool serverClock_ = false; // the server tells the heard times (else they are modelled)
    long buffers_ = 0;
    int64_t firstFrame_ = 0;
    int frames_ = 0;
    double asked_ = 0;
    double heard_ = 0;
    double latency_ = 0;
    double delay_ = 0;
    double silentSince_ = -1;
    int64_t latestPlaced_ = -1;
};

} // namespace audio

#endif
