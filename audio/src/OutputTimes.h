#ifndef AUDIO_OUTPUTTIMES_H
#define AUDIO_OUTPUTTIMES_H

// Every wait and threshold of the output and of the engine's exit, each with its reason, and
// the rules between them as static_asserts. Seconds unless the name says otherwise. The
// clock model's loop tuning (its bandwidths, OutputClock.cpp) is the filter's design, not a
// wait, and stays there. The program's own exit deadline (src/Process.cpp) is checked
// against the exit's budget through the C interface (AUDIO_ENGINE_RELEASE_MS).
//
// The notions, each under one name:
//  - overdue: a buffer that has not come this long after it was due (the exit's fade stops
//    waiting for a device whose next buffer is overdue);
//  - a run of late buffers: callbacks all behind the clock model's line for this long: the
//    device stood still, and the line moves;
//  - ahead: callbacks all ahead of the line for as long: the device took buffers early (a
//    deep queue filled at once), and the line moves the other way;
//  - server gone: no callback for seconds: the stream is closed and opened again later;
//  - keeper held: the keeper thread looked far later than it asked to (the whole program
//    was stopped), so the callbacks' silence is judged afresh;
//  - inside the driver: the keeper is in a backend call (an open, a close) that a server
//    that does not answer may hold for good; stop() then does not wait for it.

#include <cstdint>

#include "AudioEngine.h"
#include "Pcm.h"

namespace audio {

// --- The start ---
// start()'s wait for the output's rate and the first open: the C interface's 100 ms.
constexpr double kStartWaitSeconds = 0.1;
// PipeWire's wait for the server's first answer (its rate), inside the start's wait, so that
// a server that answers leaves start() the time to open the stream at that rate.
constexpr double kServerAnswerWaitSeconds = 0.08;
static_assert(kServerAnswerWaitSeconds < kStartWaitSeconds, "the server's answer is awaited within the start's wait");

// --- The buffers ---
// The largest buffer any driver is asked for (SDL's, but through its PipeWire driver): 11.6 ms
// at 44.1 kHz. Not a time, but the waits of the fade and of SDL's close count in it.
constexpr int kLargestBufferFrames = 512;
// The fade of a replaced, released or ended voice: 5 ms at 44.1 kHz. Shorter than any buffer
// a driver is asked for (256 or 512 frames), so that the next buffer holds it whole.
constexpr int kFadeFrames = 220;
// Longer than any cycle of PipeWire's graph (its largest quantum, 8192 frames, lasts 186 ms
// at 44.1 kHz): a driver's foretelling of the next cycle further off than this is not of it.
constexpr double kLongestCycleSeconds = 0.5;

// --- The clock model and the session (OutputClock, OutputSession) ---
// A callback this close to the line may be off it by the thread's jitter alone: it feeds the
// loop (a little beyond the jitter seen, so that the loop's errors are not cut on one side
// when its line is a hair off).
constexpr double kJitterSeconds = 0.0035;
// A callback further from the line than this, and than three times the recent jitter (up to
// kJitterSeconds), is off the line.
constexpr double kOffLineSeconds = 0.001;
static_assert(kOffLineSeconds <= kJitterSeconds, "the bounds of the on-line band are in order (std::clamp)");
// Buffers asked for this close together were asked back to back: the caller's thread only
// mixed in between (well under a millisecond), it did not wait for the device.
constexpr double kBackToBackSeconds = 0.001;
// A run of late buffers this long: the device stood still, and stays that far behind.
constexpr double kLateRunSeconds = 0.050;
// Ahead of the line as long: the same evidence as a run of late buffers, the other way.
constexpr double kAheadRunSeconds = kLateRunSeconds;
// A next buffer this overdue: the device stands still (as long as the clock's line needs to
// move, so that the fade and the line judge a device alike).
constexpr double kOverdueSeconds = kLateRunSeconds;
// A heard time this close to the line is followed; a larger step is a jump.
constexpr double kFollowSeconds = 0.0005;
// The least margin a modelled clock gets beyond its buffer (very small buffers).
constexpr double kLeastModelMarginSeconds = 0.005;
// Silence after which the delay of the starts a jump held back is forgotten.
constexpr double kDelayForgottenSeconds = 1.0;

// --- The output's life (OutputMachine) ---
// Silent this long after a wake: the device rests (the server may suspend the sink).
constexpr double kRestSeconds = 3.0;
// No callback this long from a stream that flows: its server is gone.
constexpr double kServerGoneSeconds = 3.0;
// The same for a stream not flowing yet (a sound card or a headset waking is slow).
constexpr double kServerGoneBeforeFlowSeconds = 5.0;
// Callbacks that show a stream flows.
constexpr int kFlowingCallbacks = 3;
// Between two tries to open while no server answers.
constexpr double kRetrySeconds = 1.0;
// How often the keeper looks at an open device.
constexpr double kWatchSeconds = 0.1;
// A look this much later than asked: the keeper was held (and the callbacks with it).
constexpr double kKeeperHeldSeconds = 1.0;
// A device that stood still a moment is late, not gone: it is closed and opened again only
// after seconds, where its starts are held back after tens of milliseconds.
static_assert(kLateRunSeconds < kServerGoneSeconds && kServerGoneSeconds <= kServerGoneBeforeFlowSeconds,
              "a stall is judged long before a loss");
// A keeper held long enough to miss callbacks is noticed before their silence reads as a loss.
static_assert(kWatchSeconds < kKeeperHeldSeconds && kKeeperHeldSeconds < kServerGoneSeconds,
              "a held keeper is noticed before a loss");

// --- The exit (Engine::shutdown, OutputDevice::stop, Prefetcher::stop) ---
// The exit's waits, all told: a close request ends the program within 100 ms, SDL's own
// shut-down included. The C interface states it for the program.
constexpr double kExitSeconds = AUDIO_ENGINE_RELEASE_MS / 1000.0;
// What the prefetch thread gets to finish the file it is on before it is left to it.
constexpr double kPrefetchStopSeconds = 0.02;
// The least that stop() waits for the keeper to close the device and end (longer when the
// open device's close may take longer); a keeper inside the driver longer is not waited for.
constexpr double kDeviceStopSeconds = 0.03;
// SDL's drivers that call back on SDL's own thread take up to three buffers to close (the one
// being waited for, then two that SDL sleeps for the sound to drain), and a little more.
// PipeWire's own stream closes at once.
constexpr int kSdlCloseBuffers = 3;
constexpr double kSdlCloseMarginSeconds = 0.01;
// The longest wait for a close: SDL's largest buffers at the lower rate (the longer buffers).
constexpr double kLongestCloseSeconds =
    static_cast<double>(kSdlCloseBuffers) * kLargestBufferFrames / kDefaultSampleRate + kSdlCloseMarginSeconds;
// stop()'s longest wait: the longest close, or its least wait where that is longer.
constexpr double kLongestStopSeconds =
    kLongestCloseSeconds > kDeviceStopSeconds ? kLongestCloseSeconds : kDeviceStopSeconds;
// The fade is mixed whole into the next buffer: one buffer's wait.
constexpr double kFadeWaitSeconds = static_cast<double>(kLargestBufferFrames) / kDefaultSampleRate;
static_assert(kPrefetchStopSeconds + kFadeWaitSeconds + kLongestStopSeconds <= kExitSeconds,
              "the prefetch's stop, the fade and the device's close fit in the exit's budget");

// Seconds to nanoseconds, for the clocks that count in them (PipeWire's).
constexpr int64_t nanosecondsOf(double seconds)
{
    return static_cast<int64_t>(seconds * 1e9 + 0.5);
}

} // namespace audio

#endif
