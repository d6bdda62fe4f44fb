// The output's state machine on a simulated device and a clock moved by hand: each scenario
// is a sequence of what happens to the server, the program and the keeper, and gives the
// steps taken (each with the state it led to) and the lines said.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "OutputBackend.h"
#include "OutputMachine.h"

using namespace audio;

namespace {

const char* name(OutputStep step)
{
    switch (step) {
    case OutputStep::Wait: return "Wait";
    case OutputStep::Open: return "Open";
    case OutputStep::Rest: return "Rest";
    case OutputStep::Drop: return "Drop";
    case OutputStep::End: return "End";
    }
    return "?";
}

const char* name(OutputState state)
{
    switch (state) {
    case OutputState::NoOutputYet: return "NoOutputYet";
    case OutputState::Opening: return "Opening";
    case OutputState::Playing: return "Playing";
    case OutputState::Resting: return "Resting";
    case OutputState::Lost: return "Lost";
    case OutputState::Ended: return "Ended";
    }
    return "?";
}

// What each kind of output can do, as its backend says: "pipewire" is PipeWire's own
// stream, "sdl-pipewire" SDL's PipeWire driver, the others SDL's drivers of those names.
OutputCapabilities canOf(const std::string& output)
{
    if (output == "pipewire")
        return pipeWireCapabilities();
    return sdlCapabilities(output == "sdl-pipewire" ? "pipewire" : output);
}

// The keeper's loop over the machine, without a thread: the keeper looks when the machine
// asks (and at each request), the device calls back every 10 ms while it is open and its
// server answers. An output that tells events completes its open when it says Streaming
// (say()).
struct Sim {
    static constexpr double kCallbackPeriod = 0.01;

    OutputMachine machine;
    double now = 0;
    std::string driver = "sdl-pipewire";
    bool serverThere = true;    // an open succeeds
    bool serverAnswers = true;  // an open device calls back
    bool openHangs = false;     // an open never returns
    bool marked = false;        // the driver has marked the device lost (PulseAudio's does)
    bool stopping = false;
    bool sounding = false;
    double wokenAt = -1;
    // What the driver says of the device's status (Unknown where it says nothing).
    std::function<DeviceStatus(const Sim&)> status = [](const Sim& s) {
        return !s.open ? DeviceStatus::Unknown : s.marked ? DeviceStatus::Stopped : DeviceStatus::Playing;
    };
    bool open = false;
    int callbacks = 0;
    double lastCallback = 0;
    OutputEvent event = OutputEvent::None; // said since the keeper looked
    OutputState shown = OutputState::NoOutputYet;
    std::string steps, said;

    // The keeper looks, does what the machine says, and looks again at once after a step,
    // until the machine waits (or the keeper is inside the driver, opening, or ended).
    void look()
    {
        for (;;) {
            OutputView view;
            view.now = now;
            view.wokenAt = wokenAt;
            view.stopping = stopping;
            view.sounding = open && sounding;
            view.callbacks = callbacks;
            view.lastCallback = lastCallback;
            view.status = status(*this);
            view.event = event;
            view.reason = "no server";
            event = OutputEvent::None;
            const OutputStep step = machine.next(view);
            if (step == OutputStep::Open && !openHangs) {
                open = serverThere;
                callbacks = 0;
                lastCallback = 0;
                machine.opened(now, open, canOf(driver), "no server");
            } else if (step == OutputStep::Rest || step == OutputStep::Drop || step == OutputStep::End) {
                open = false;
            }
            said += machine.takeMessage();
            const bool changed = machine.state() != shown;
            shown = machine.state();
            if (step != OutputStep::Wait || changed) // an open completed by an event changes the state on a Wait
                steps += std::string(steps.empty() ? "" : " ") + name(step) + ">" + name(machine.state());
            if (step == OutputStep::Wait)
                return;
            if (step == OutputStep::End || (step == OutputStep::Open && openHangs))
                return;
        }
    }

    // Time goes on to `until`, the keeper looking whenever the machine asks.
    void run(double until)
    {
        look();
        while (true) {
            const double next = std::min(machine.lookAgainAt(), until);
            passTo(next);
            if (next >= until)
                break;
            look();
        }
    }

    // Time goes on to `t` with nobody looking (callbacks still come while the server answers).
    void passTo(double t)
    {
        if (open && serverAnswers && t > now) {
            callbacks += static_cast<int>((t - now) / kCallbackPeriod) + 1;
            lastCallback = t;
        }
        now = std::max(now, t);
    }

    // The whole program stopped for `seconds` (SIGSTOP, SIGCONT): no look, no callback.
    void held(double seconds) { now += seconds; }

    // A request: a sound is coming.
    void wake()
    {
        wokenAt = now;
        look();
    }

    // The stream says something, and the keeper looks.
    void say(OutputEvent said)
    {
        event = said;
        look();
    }
};

struct Scenario {
    const char* what;
    std::function<void(Sim&)> events;
    std::string steps;
    std::string said;
};

} // namespace

TEST(OutputMachine, Scenarios)
{
    const std::string noOutput = "AudioEngine: no audio output (no server): playing silently\n";
    const std::string lost = "AudioEngine: audio output lost: playing silently until it is back\n";
    const std::string back = "AudioEngine: audio output back\n";
    const Scenario scenarios[] = {
        {"server lost while playing: found 3 s after its last callback, said once",
         [](Sim& s) {
             s.sounding = true;
             s.run(1.0);
             s.wake();
             s.serverThere = s.serverAnswers = false;
             s.run(3.9);
             EXPECT_EQ(s.machine.state(), OutputState::Playing) << "2.9 s without a callback";
             s.run(6.0);
         },
         "Open>Playing Drop>Lost", lost},
        {"a server stopped 0.6 s, then 2 s, while a melody plays: no loss",
         [](Sim& s) {
             s.sounding = true;
             s.run(1.0);
             s.wake();
             s.serverAnswers = false;
             s.run(1.6);
             s.serverAnswers = true;
             s.run(2.0);
             s.wake();
             s.serverAnswers = false;
             s.run(4.0);
             s.serverAnswers = true;
             s.wake();
             s.run(8.0);
         },
         "Open>Playing", ""},
        {"the program itself stopped 10 s (callbacks and keeper alike), then goes on: no loss",
         [](Sim& s) {
             s.sounding = true;
             s.run(1.0);
             s.wake();
             s.held(10.0);
             s.run(12.0);
         },
         "Open>Playing", ""},
        {"lost, then back at the next sound once the server answers",
         [](Sim& s) {
             s.sounding = true;
             s.run(1.0);
             s.wake();
             s.serverThere = s.serverAnswers = false;
             s.run(6.0);
             s.serverThere = s.serverAnswers = true;
             s.wake();
             s.run(7.0);
         },
         "Open>Playing Drop>Lost Open>Playing", lost + back},
        {"absent at start, tried at each sound at most once a second, then present",
         [](Sim& s) {
             s.serverThere = false;
             s.run(0.5);
             s.wake();
             s.run(1.2); // tried again a second after the first try
             s.wake();
             s.run(1.5);
             s.wake(); // the next try waits for its second
             s.serverThere = true;
             s.run(3.0);
         },
         "Open>Lost Open>Lost Open>Playing", noOutput + back},
        {"rest after 3 s of silence, open again on a wake, rest again",
         [](Sim& s) {
             s.run(5.0);
             s.wake();
             s.run(9.0);
         },
         "Open>Playing Rest>Resting Open>Playing Rest>Resting", ""},
        {"no rest while a sound plays; a close request ends it",
         [](Sim& s) {
             s.sounding = true;
             s.run(5.0);
             s.stopping = true;
             s.look();
         },
         "Open>Playing End>Ended", ""},
        {"PipeWire's own: the open completes on Streaming; the server killed is a loss the moment it says so",
         [](Sim& s) {
             s.driver = "pipewire";
             s.sounding = true;
             s.run(0.5);
             EXPECT_EQ(s.machine.state(), OutputState::Opening) << "open before the stream streams";
             s.say(OutputEvent::Streaming);
             s.run(1.0);
             s.serverThere = s.serverAnswers = false;
             s.say(OutputEvent::Unconnected);
         },
         "Open>Opening Wait>Playing Drop>Lost", lost},
        {"PipeWire's own: a server stopped 10 s (no callback, no event) is a pause, not a loss",
         [](Sim& s) {
             s.driver = "pipewire";
             s.sounding = true;
             s.run(0.1);
             s.say(OutputEvent::Streaming);
             s.serverAnswers = false;
             s.run(10.0);
             s.serverAnswers = true;
             s.run(11.0);
         },
         "Open>Opening Wait>Playing", ""},
        {"PipeWire's own: a stream the server refuses is no output; back when a later one streams",
         [](Sim& s) {
             s.driver = "pipewire";
             s.run(0.1);
             s.say(OutputEvent::Error);
             s.run(1.5);
             s.wake();
             s.say(OutputEvent::Streaming);
         },
         "Open>Opening Drop>Lost Open>Opening Wait>Playing", noOutput + back},
        {"PipeWire's own: rest after 3 s of silence once streaming, open again on a wake",
         [](Sim& s) {
             s.driver = "pipewire";
             s.run(0.1);
             s.say(OutputEvent::Streaming);
             s.run(5.0);
             s.wake();
             s.say(OutputEvent::Streaming);
             s.run(6.0);
         },
         "Open>Opening Wait>Playing Rest>Resting Open>Opening Wait>Playing", ""},
        {"PipeWire's own: a stopped server never answers the open; a close request ends it",
         [](Sim& s) {
             s.driver = "pipewire";
             s.run(5.0);
             s.stopping = true;
             s.look();
         },
         "Open>Opening End>Ended", ""},
        {"no rest behind the disk driver (a reopen would start its file again)",
         [](Sim& s) {
             s.driver = "disk";
             s.run(10.0);
         },
         "Open>Playing", ""},
        {"an open that never returns, and a close request meanwhile",
         [](Sim& s) {
             s.openHangs = true;
             s.run(0.5);
             s.stopping = true;
             s.look();
         },
         "Open>Opening End>Ended", ""},
        {"a driver that says nothing of the device: only the callbacks tell",
         [](Sim& s) {
             s.driver = "pulseaudio";
             s.sounding = true;
             s.status = [](const Sim&) { return DeviceStatus::Unknown; };
             s.run(1.0);
             s.wake();
             s.run(3.0);
             s.serverAnswers = false;
             s.run(5.9);
             EXPECT_EQ(s.machine.state(), OutputState::Playing) << "2.9 s without a callback";
             s.run(7.0);
         },
         "Open>Playing Drop>Lost", lost},
        {"the driver's status reads stopped at the first look (the server dropped the device as it "
         "opened; SDL calls it back on): a loss at once",
         [](Sim& s) {
             s.driver = "pulseaudio";
             s.sounding = true;
             s.status = [](const Sim& sim) { return sim.open ? DeviceStatus::Stopped : DeviceStatus::Unknown; };
             s.run(0.05);
             EXPECT_EQ(s.machine.state(), OutputState::Lost) << "the callbacks still come";
             s.run(1.0);
         },
         "Open>Playing Drop>Lost", lost},
        {"PulseAudio's null sink: one buffer, then 2 s still; its driver's own mark of a lost server",
         [](Sim& s) {
             s.driver = "pulseaudio";
             s.sounding = true;
             s.serverAnswers = false;
             s.run(0.05);
             s.callbacks = 1;
             s.lastCallback = 0.01;
             s.run(2.0);
             s.serverAnswers = true;
             s.run(4.0);
             s.marked = true;
             s.run(4.5);
         },
         "Open>Playing Drop>Lost", lost},
    };
    for (const Scenario& scenario : scenarios) {
        Sim sim;
        scenario.events(sim);
        EXPECT_EQ(sim.steps, scenario.steps) << scenario.what;
        EXPECT_EQ(sim.said, scenario.said) << scenario.what;
    }
}
