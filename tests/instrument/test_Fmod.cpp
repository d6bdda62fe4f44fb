// The audio system and sound classes over our engine (SDL's dummy audio and video drivers).

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "AudioEngineHandles.h"
#include "ExitSequence.h"
#include "SDL_Init.h"
#include "audio/AudioTestSupport.h"
#include "instrument/Fmod.h"

// Reaches the window's private sleep.
struct SDLTestHooks
{
    static void SetSleep(SDL& window, void (*sleep)(int, std::optional<Uint32>)) { window.m_sleep = sleep; }
};

namespace {

class FmodTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_fmod = new FMOD(8);
        // Long and quiet: still playing whenever a test looks at its channel.
        longTone = dir.write("long.wav", audiotest::sineWav(440, 20.0, 22050, 1, 0.01));
        otherTone = dir.write("other.wav", audiotest::sineWav(660, 20.0, 22050, 1, 0.01));
    }
    void TearDown() override
    {
        delete g_fmod;
        g_fmod = nullptr;
    }

    static audio::Engine& engine() { return g_fmod->GetSystem()->engine; }
    static std::string pathOn(int channel)
    {
        const audio::Sound* s = engine().soundOnChannel(channel);
        return s ? s->path : "";
    }
    static int busyChannels()
    {
        int busy = 0;
        for (int c = 0; c < 8; c++)
            busy += engine().soundOnChannel(c) != nullptr;
        return busy;
    }

    audiotest::TempDir dir;
    std::string longTone, otherTone;
};

// Runs `body` and returns what it wrote on stderr.
template <class F>
std::string stderrOf(F body)
{
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST_F(FmodTest, SystemStartsWithEightChannelsAtHalfVolume)
{
    EXPECT_EQ(engine().channelCount(), 8);
    EXPECT_EQ(g_fmod->getVolume(), 0.5f);
    FMOD_CHANNELGROUP* master = nullptr;
    ASSERT_EQ(FMOD_System_GetMasterChannelGroup(g_fmod->GetSystem(), &master), FMOD_OK);
    float volume = 0;
    ASSERT_EQ(FMOD_ChannelGroup_GetVolume(master, &volume), FMOD_OK);
    EXPECT_EQ(volume, 0.5f);
}

TEST_F(FmodTest, SetVolumeStoresAnyValueAndPassesItOn)
{
    for (float v : {1.5f, -0.25f, 0.0f, 3.0f, 0.5f}) {
        g_fmod->setVolume(v);
        EXPECT_EQ(g_fmod->getVolume(), v);
        EXPECT_EQ(engine().masterVolume(), v);
    }
}

TEST_F(FmodTest, PlayZeroTakesAFreeChannelAndOtherNumbersTheirIndex)
{
    Sound a(longTone, true), b(otherTone, true);
    EXPECT_TRUE(b.Play(3));
    EXPECT_EQ(pathOn(3), otherTone);
    EXPECT_TRUE(a.Play(0));
    EXPECT_EQ(pathOn(0), longTone);
    EXPECT_TRUE(a.Play(0));
    EXPECT_EQ(pathOn(1), longTone) << "channel 0 was busy";
    EXPECT_EQ(busyChannels(), 3);
}

TEST_F(FmodTest, PlayOnABusyIndexReplacesTheSound)
{
    Sound a(longTone, true), b(otherTone, true);
    a.Play(2);
    b.Play(2);
    EXPECT_EQ(pathOn(2), otherTone);
    EXPECT_EQ(busyChannels(), 1);
}

TEST_F(FmodTest, PlayOutsideTheChannelsStartsNothing)
{
    Sound a(longTone, true);
    EXPECT_FALSE(a.Play(8));
    EXPECT_FALSE(a.Play(-5));
    EXPECT_EQ(busyChannels(), 0);
}

TEST_F(FmodTest, DeletingAPlayingSoundFreesItsChannel)
{
    auto a = std::make_unique<Sound>(longTone, true);
    a->Play(4);
    a.reset();
    EXPECT_EQ(pathOn(4), "");
}

TEST_F(FmodTest, SoundKeepsItsPathAndFlags)
{
    Sound a(longTone, true);
    EXPECT_EQ(a.GetWay(), longTone);
    EXPECT_TRUE(a.IsSample());
    EXPECT_FALSE(a.getLoop());
}

// Every piano loads its own samples: a file that does not load is named by the first load
// only, and plays nothing at every load.
TEST_F(FmodTest, UnreadableFilesAreNamedAtTheirFirstLoadOnlyAndPlayNothing)
{
    const audiotest::Bytes note = audiotest::oneNoteMidi(60);
    const std::string cases[] = {
        dir.file("missing.mid"),
        dir.write("truncated.mid", audiotest::Bytes(note.begin(), note.end() - 8)),
        dir.write("garbage.mid", audiotest::Bytes(500, 0x5A)),
        dir.write("no-notes.mid", audiotest::midiFile({0x00, 0xFF, 0x2F, 0x00})),
        dir.write("text.wav", {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e'}),
    };
    for (int piano = 0; piano < 3; piano++)
        for (const std::string& path : cases) {
            SCOPED_TRACE(path + ", load " + std::to_string(piano + 1));
            std::unique_ptr<Sound> sound;
            EXPECT_EQ(stderrOf([&] { sound = std::make_unique<Sound>(path, true); }),
                      piano == 0 ? "Impossible de lire le fichier " + path + "\n" : "");
            EXPECT_EQ(stderrOf([&] {
                          for (int channel : {0, 1, 3, 0})
                              EXPECT_FALSE(sound->Play(channel));
                          sound.reset();
                      }),
                      "");
            EXPECT_EQ(busyChannels(), 0);
        }
}

TEST_F(FmodTest, PianoSampleLoadsSilently)
{
    const std::string path = "rsrc/sound/pianoMid/octave4/la.mid";
    std::unique_ptr<Sound> la;
    EXPECT_EQ(stderrOf([&] { la = std::make_unique<Sound>(path, true); }), "");
    EXPECT_TRUE(la->Play(1));
    EXPECT_EQ(pathOn(1), path);
}

// The device's callback mixes all along: sounds started, replaced and released in quick
// succession must never be read after they are freed (run under AddressSanitizer).
TEST_F(FmodTest, StartsAndReleasesWhileTheDeviceMixes)
{
    const std::string click = dir.write("click.wav", audiotest::sineWav(1000, 0.02, 44100, 2));
    for (int round = 0; round < 300; round++) {
        Sound a(click, true), b(longTone, true);
        a.Play(round % 8);
        b.Play(0);
        a.Play((round + 3) % 8);
        if (round % 50 == 0)
            SDL_Delay(15); // let a few buffers mix these voices
    }
    EXPECT_EQ(busyChannels(), 0);
}

// The window's sleep, counted.
int g_windowSleeps = 0;
void CountedSleep(int, std::optional<Uint32> timeoutMs)
{
    ++g_windowSleeps;
    SDL_Delay(std::min<Uint32>(timeoutMs.value_or(2), 2));
}

// The window's sleep, during which the window manager asks the window to close.
void SleepUntilACloseRequest(int, std::optional<Uint32>)
{
    SDL_Event quit;
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

// What a test that ends its process leaves behind, removed at exit.
std::string g_leftBehind;
void RemoveLeftBehind()
{
    (void)std::system(("rm -rf '" + g_leftBehind + "'").c_str());
}

// A sound whose file is still being decoded in the background is waited for in the window's
// wait, which answers the window system meanwhile, never inside the engine.
TEST_F(FmodTest, ASoundStillBeingDecodedIsWaitedForInTheWindowsWait)
{
    SDL window(64, 48, "Tonarelle test", false);
    SDLTestHooks::SetSleep(window, CountedSleep);
    sdl = &window;
    g_windowSleeps = 0;
    std::unique_ptr<Sound> held;
    const std::string err =
        stderrOf([&] { held = std::make_unique<Sound>(dir.write("held.mid", audiotest::heldChordMidi(10)), true); });
    sdl = nullptr;
    EXPECT_EQ(err, "");
    EXPECT_GT(g_windowSleeps, 0);
    EXPECT_TRUE(held->Play(1));
}

// A close request while a piano waits for a sample still being rendered (or for a SoundFont
// that never comes) ends the program with status 0, as at any other wait; at exit the
// audio system is closed as the program closes it, without waiting for the rendering.
TEST(FmodWindow, ACloseRequestWhileASoundIsStillBeingDecodedEndsTheProcessWithZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the engine's threads: run in a fresh process
    EXPECT_EXIT(
        {
            audiotest::TempDir dir;
            g_leftBehind = dir.file("");
            atexit(RemoveLeftBehind);
            const std::string path = dir.write("held.mid", audiotest::heldChordMidi(120));
            SDL window(64, 48, "Tonarelle test", false);
            SDLTestHooks::SetSleep(window, SleepUntilACloseRequest);
            sdl = &window;
            g_fmod = new FMOD(8);
            OnExitCloseAudio([] { g_fmod->Close(); });
            Sound held(path, true);
            std::fprintf(stderr, "the sound was made without a wait\n");
            std::exit(3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FmodWithoutDevice, RunsSilentlyAfterOneLineOnStderr)
{
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    std::string err = stderrOf([] { g_fmod = new FMOD(8); });
    audiotest::TempDir dir;
    const std::string tone = dir.write("t.wav", audiotest::sineWav(440, 0.05, 44100, 2));
    err += stderrOf([&] {
        Sound s(tone, true);
        EXPECT_TRUE(s.Play(0));
        EXPECT_TRUE(s.Play(5));
    });
    delete g_fmod;
    g_fmod = nullptr;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("AudioEngine: no audio output", 0), 0u) << err;
}

TEST(FmodWithoutDevice, FreeChannelsComeBackWhenSoundsWouldHaveEnded)
{
    audio::Engine engine;
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine.init(2, true), audio::Status::NoOutput);
    testing::internal::GetCapturedStderr();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    audiotest::TempDir dir;
    audio::Sound* tone = nullptr;
    ASSERT_EQ(engine.createSound(dir.write("t.wav", audiotest::sineWav(440, 0.5, 44100, 2)).c_str(), &tone), audio::Status::Ok);
    const double t = audio::monotonicSeconds();
    EXPECT_EQ(engine.playSound(audio::kAnyChannel, tone, t - 10), audio::Status::Ok);
    EXPECT_EQ(engine.playSound(audio::kAnyChannel, tone, t), audio::Status::Ok);
    EXPECT_EQ(engine.playSound(audio::kAnyChannel, tone, t), audio::Status::Ok) << "the first one has long ended";
    EXPECT_EQ(engine.playSound(audio::kAnyChannel, tone, t), audio::Status::NoFreeChannel);
    engine.releaseSound(tone, t);
}
