#include "OutputMachine.h"

#include <algorithm>

namespace audio {

bool silenceSaysServerGone(double now, double heardFrom, double lastCallback, int callbacks)
{
    const double heard = std::max(lastCallback, heardFrom);
    return now - heard > (callbacks >= kFlowingCallbacks ? kServerGoneSeconds : kServerGoneBeforeFlowSeconds);
}

bool OutputMachine::wanted(const OutputView& view, double restFrom) const
{
    const double from = std::max(view.wokenAt, restFrom);
    return from >= 0 && view.now - from < kRestSeconds;
}

bool OutputMachine::lost(const OutputView& view)
{
    // A driver's status is the device's own (SDL 2's, asked by the device's id): Stopped
    // means its server dropped it, whenever it reads so, the first look included (SDL goes
    // on calling back a device it dropped, at its pace: its callbacks would not tell). A
    // driver that says nothing of the device (Unknown at the first look after the open) is
    // judged by its callbacks alone.
    if (!statusChecked_) {
        statusChecked_ = true;
        statusTells_ = view.status != DeviceStatus::Unknown;
    }
    if (statusTells_ && view.status == DeviceStatus::Stopped)
        return true;
    return (watchCallbacks_ || !statusTells_) && silenceSaysServerGone(view.now, heardFrom_, view.lastCallback, view.callbacks);
}

OutputStep OutputMachine::lose(double now, const std::string& message)
{
    state_ = OutputState::Lost;
    retryAt_ = now + kRetrySeconds;
    if (!silentSaid_)
        message_ = message;
    silentSaid_ = true;
    awaitingStream_ = false;
    return OutputStep::Drop;
}

OutputStep OutputMachine::next(const OutputView& view)
{
    lookAgainAt_ = kForever;
    if (state_ == OutputState::Ended)
        return OutputStep::Wait;
    if (view.stopping) {
        state_ = OutputState::Ended;
        return OutputStep::End;
    }
    const bool dropped = view.event == OutputEvent::Unconnected || view.event == OutputEvent::Error;
    switch (state_) {
    case OutputState::NoOutputYet:
        state_ = OutputState::Opening;
        return OutputStep::Open;
    case OutputState::Opening:
        if (!awaitingStream_) { // an Open whose outcome never came: try again
            return OutputStep::Open;
        }
        if (dropped)
            return lose(view.now, "AudioEngine: no audio output (" + view.reason + "): playing silently\n");
        if (view.event == OutputEvent::Streaming) {
            play(view.now);
            lookAgainAt_ = view.now + kWatchSeconds;
        }
        return OutputStep::Wait; // a stopped server answers nothing: the machine waits, holding nothing
    case OutputState::Playing: {
        if (tellsEvents_) {
            if (dropped)
                return lose(view.now, "AudioEngine: audio output lost: playing silently until it is back\n");
        } else {
            // The keeper looks every kWatchSeconds: a look that comes far later means the
            // keeper (with the whole program, most likely) was stopped, and the callbacks
            // with it.
            if (lastLook_ >= 0 && view.now - lastLook_ > kKeeperHeldSeconds)
                heardFrom_ = view.now;
            lastLook_ = view.now;
            if (lost(view))
                return lose(view.now, "AudioEngine: audio output lost: playing silently until it is back\n");
        }
        if (restful_ && !view.sounding && !wanted(view, openedAt_)) {
            state_ = OutputState::Resting;
            return OutputStep::Rest;
        }
        lookAgainAt_ = view.now + kWatchSeconds;
        return OutputStep::Wait;
    }
    case OutputState::Resting:
        if (wanted(view, -1)) {
            state_ = OutputState::Opening;
            return OutputStep::Open;
        }
        return OutputStep::Wait;
    case OutputState::Lost:
        if (!wanted(view, -1))
            return OutputStep::Wait;
        if (view.now >= retryAt_) {
            state_ = OutputState::Opening;
            return OutputStep::Open;
        }
        lookAgainAt_ = retryAt_;
        return OutputStep::Wait;
    case OutputState::Ended:
        break;
    }
    return OutputStep::Wait;
}

void OutputMachine::opened(double now, bool ok, const OutputCapabilities& can, const std::string& error)
{
    if (state_ != OutputState::Opening)
        return; // ended meanwhile
    if (!ok) {
        state_ = OutputState::Lost;
        retryAt_ = now + kRetrySeconds;
        if (!silentSaid_)
            message_ = "AudioEngine: no audio output (" + error + "): playing silently\n";
        silentSaid_ = true;
        return;
    }
    restful_ = can.canRest;
    // SDL's PipeWire driver tells nothing when its server goes: its callbacks just stop.
    // SDL's PulseAudio driver marks the device stopped, but also stops calling back while
    // the server asks for nothing (PulseAudio's null sink, for 2 s after a stream opens):
    // there, only the mark counts.
    watchCallbacks_ = can.silenceIsLoss;
    tellsEvents_ = can.tellsEvents;
    awaitingStream_ = can.tellsEvents;
    if (!awaitingStream_)
        play(now);
}

void OutputMachine::play(double now)
{
    state_ = OutputState::Playing;
    awaitingStream_ = false;
    openedAt_ = heardFrom_ = lastLook_ = now;
    statusChecked_ = statusTells_ = false;
    if (silentSaid_)
        message_ = "AudioEngine: audio output back\n";
    silentSaid_ = false;
}

std::string OutputMachine::takeMessage()
{
    std::string said;
    said.swap(message_);
    return said;
}

} // namespace audio
