// The desktop's output when no sound server answers: its reason says where the servers were
// looked for (the runtime folder, or that none is set), before what SDL's driver said. SDL
// is given a driver that cannot start, or a file driver that cannot open its file, so that
// the outcome does not depend on the machine's sound cards; the runtime folder is an empty
// one, where no server listens.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "OutputBackend.h"

using namespace audio;

namespace {

// Sets (or unsets, with nullopt) an environment variable for the scope's time.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* before = std::getenv(name))
            before_ = before;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (before_)
            setenv(name_, before_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

void noCallback(void*, uint8_t*, int, const BufferTime&) {}

// The error of a desktop output that fails to start, or to open, SDL trying `sdlDriver`
// alone (as the user's, when `sdlOnly`).
std::string failure(const std::string& sdlDriver, bool sdlOnly)
{
    OutputChoice choice;
    choice.sdlDrivers = sdlDriver;
    choice.sdlOnly = sdlOnly;
    auto output = makeDesktopOutput(choice);
    std::string error;
    if (!output->startSubsystem(nullptr, error))
        return error;
    const int frames = output->open(44100, 512, noCallback, nullptr, error);
    if (frames > 0)
        error = "(opened)";
    output->close();
    output->stopSubsystem();
    return error;
}

struct Case {
    const char* what;
    bool runtimeSet;
    const char* sdlDriver; // "disk": its file's folder does not exist, so the open fails
    bool sdlOnly;
    const char* reasonStart; // "" when no reason is given; {runtime} stands for the folder
};

TEST(DesktopOutput, SaysWhereNoSoundServerWasFound)
{
    const Case cases[] = {
        {"runtime folder, SDL cannot start", true, "nowhere", false, "no sound server in {runtime}; "},
        {"runtime folder, SDL's open fails", true, "disk", false, "no sound server in {runtime}; "},
        {"no runtime folder", false, "nowhere", false,
         "XDG_RUNTIME_DIR is not set, so no sound server can be reached; "},
        {"no runtime folder, SDL's open fails", false, "disk", false,
         "XDG_RUNTIME_DIR is not set, so no sound server can be reached; "},
        {"the user named SDL's driver: no server was looked for", true, "nowhere", true, ""},
    };
    char pattern[] = "/tmp/tonarelle-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string runtime = pattern;
    ScopedEnv remote("PIPEWIRE_REMOTE", std::nullopt);
    ScopedEnv pipeWireRuntime("PIPEWIRE_RUNTIME_DIR", std::nullopt);
    ScopedEnv pulse("PULSE_SERVER", std::nullopt);
    ScopedEnv file("SDL_DISKAUDIOFILE", runtime + "/no such folder/out.raw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv runtimeDir("XDG_RUNTIME_DIR", c.runtimeSet ? std::optional<std::string>(runtime)
                                                             : std::nullopt);
        std::string start = c.reasonStart;
        const auto at = start.find("{runtime}");
        if (at != std::string::npos)
            start.replace(at, std::string("{runtime}").size(), runtime);
        const std::string error = failure(c.sdlDriver, c.sdlOnly);
        EXPECT_EQ(error.rfind(start, 0), 0u) << error;
        EXPECT_GT(error.size(), start.size()) << "SDL's own words are kept: " << error;
        if (start.empty()) {
            EXPECT_EQ(error.find("sound server"), std::string::npos) << error;
        }
    }
    rmdir(runtime.c_str());
}

} // namespace
