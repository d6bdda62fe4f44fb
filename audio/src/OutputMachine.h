#ifndef AUDIO_OUTPUTMACHINE_H
#define AUDIO_OUTPUTMACHINE_H

// The output device's states and every transition between them, as plain logic: it is fed
// what the keeper thread sees (the time, the requests, the callbacks, the driver's status)
// and says what to do next; it calls nothing and reads no clock, so that tests drive it
// with a fake clock. The keeper thread (OutputDevice.cpp) does what it says.
//
//   NoOutputYet --Open--> Opening --ok--> Playing --Rest--> Resting --Open (woken)--> Opening
//                                 --failed--> Lost          --Drop (lost)--> Lost --Open (woken, after a second)--> Opening
//   any state --End (stop asked)--> Ended
//
// A backend that tells events (PipeWire's own) completes an open with Streaming, and says
// Unconnected or Error when its server goes or drops the stream: the machine waits in
// Opening for one of them (a stopped server holds nothing), and takes a loss from them
// alone. For the others a loss shows in the driver's status (SDL's PulseAudio driver) or,
// where it tells nothing (SDL's PipeWire driver), as callbacks that stop.
//
// A pause is not a loss: a stream whose callbacks stop for up to kServerGoneSeconds goes on
// (a sound server stopped a moment, a loaded machine), and when the keeper itself was held
// (the whole program stopped, its clock jumped) the callbacks are judged afresh from then.
// (The server is judged gone in seconds, where a run of late buffers, kLateRunSeconds, is
// judged in tens of milliseconds: a late stream holds its sounds back, a gone one is closed
// and opened again, which a stream that merely stood still must not be. The times and their
// rules: OutputTimes.h.)

#include <limits>
#include <string>

#include "OutputBackend.h"
#include "OutputTimes.h"

namespace audio {

// The output's state: the one vocabulary of it above the backends, kept by the keeper's
// machine and published by OutputDevice::state(). The backends' DeviceStatus and OutputEvent
// are clues it is made from; the engine's Output says only who mixes.
enum class OutputState {
    NoOutputYet, // started, the first open not tried yet
    Opening,     // the keeper is inside the driver, opening
    Playing,     // the device is open and calls back
    Resting,     // closed after a silence (the server may suspend the sink)
    Lost,        // no device: the server is gone or never answered; tried again when a sound comes
    Ended        // stopped for good
};

// What the keeper sees each time it looks.
struct OutputView {
    double now = 0;
    double wokenAt = -1;     // the last wake(), -1 for never
    bool stopping = false;   // stop() was asked
    bool sounding = false;   // a voice may still sound
    int callbacks = 0;       // since the device opened
    double lastCallback = 0; // when the last came, 0 for none
    DeviceStatus status = DeviceStatus::Unknown;
    OutputEvent event = OutputEvent::None; // what the stream said since the last look
    std::string reason;      // with Unconnected or Error
};

enum class OutputStep {
    Wait, // nothing to do until lookAgainAt() or a request
    Open, // start the subsystem if it is not, open the device and start it; then opened()
    Rest, // close the device (the subsystem stays)
    Drop, // close the device and stop the subsystem: its connection is gone with the server
    End   // close the device if it is open, stop the subsystem; the keeper ends
};

class OutputMachine
{
public:
    // Its times: OutputTimes.h (kRestSeconds, kServerGoneSeconds, kRetrySeconds, ...).
    static constexpr double kForever = std::numeric_limits<double>::infinity();

    OutputState state() const { return state_; }
    // Decides the next step from what the keeper sees, and moves to the state it leads to.
    OutputStep next(const OutputView& view);
    // The outcome of an Open: what the output can do when it opened, else the reason it did
    // not. An output that tells events stays Opening until it says Streaming.
    void opened(double now, bool ok, const OutputCapabilities& can, const std::string& error);
    // When the keeper should look again without a request (kForever: only on a request).
    double lookAgainAt() const { return lookAgainAt_; }
    // The line to say on stderr after the last step ("" for none); said once per change.
    std::string takeMessage();

private:
    bool wanted(const OutputView& view, double restFrom) const;
    bool lost(const OutputView& view);
    void play(double now);
    OutputStep lose(double now, const std::string& message);

    OutputState state_ = OutputState::NoOutputYet;
    double openedAt_ = 0;
    double heardFrom_ = 0;      // callbacks are judged from here (the open, or the keeper's resume)
    double lastLook_ = -1;
    double retryAt_ = 0;
    double lookAgainAt_ = kForever;
    bool restful_ = false;       // closed after a rest (not behind a file or no device)
    bool watchCallbacks_ = false; // callbacks that stop tell that the server is gone
    bool tellsEvents_ = false;   // the output says itself when it streams or is lost
    bool awaitingStream_ = false; // opened, waiting for Streaming
    bool statusChecked_ = false; // the driver's status was read once since the open
    bool statusTells_ = false;   // and said something of the device (not Unknown)
    bool silentSaid_ = false;    // "playing silently" was said and "back" not yet
    std::string message_;
};

// Whether a stream's silence says its server is gone: `callbacks` since it opened, judged
// from `heardFrom` (its open or a later resume of the keeper), the last at `lastCallback`
// (0: none). A stream that has not flowed yet may be slow to start (a sound card or a
// headset waking), not gone. Any thread.
bool silenceSaysServerGone(double now, double heardFrom, double lastCallback, int callbacks);

} // namespace audio

#endif
