// libFuzzer target for the audio engine's file loaders: arbitrary bytes written to a file
// and loaded with FMOD_System_CreateSound, as the piano loads its samples.
//
// Input layout: bit 0 of byte 0 chooses the file name's extension (".mid" or ".wav"; the
// engine tells the formats apart by their first bytes, so both names see both decoders),
// the remaining bytes are the file's content.
//
// The system is made once, on SDL's dummy audio driver, as the program makes it, and
// released at exit. Every input is written to the same file with a modification time of
// its own, so the engine's cache (by path, size and modification time) never answers for
// an earlier input and keeps at most one decoded sound per name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AudioEngine.h"
#include "UnitCpuLimit.h"

namespace {

FMOD_SYSTEM* g_system = nullptr;
std::string g_dir;

// Closing the device stops SDL's audio thread, which must not outlive the libraries it
// calls into while the process unloads them.
void shutDown()
{
    FMOD_System_Release(g_system);
    for (const char* name : {"/input.mid", "/input.wav"})
        unlink((g_dir + name).c_str());
    rmdir(g_dir.c_str());
}

// Writes the whole file; the modification time is the input's number, in nanoseconds
// after a fixed second, so that no two inputs share it.
bool writeInput(const std::string& path, const uint8_t* data, size_t size)
{
    static long long serial = 0;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    serial++;
    const timespec times[2] = {{1000000000 + serial / 1000000000, serial % 1000000000},
                               {1000000000 + serial / 1000000000, serial % 1000000000}};
    ok = ok && futimens(fd, times) == 0;
    return close(fd) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char pattern[] = "/tmp/fuzz_audio_loader-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = pattern;

    if (FMOD_System_Create(&g_system) != FMOD_OK) {
        std::fprintf(stderr, "fuzz_audio_loader: no audio system\n");
        std::abort();
    }
    FMOD_System_Init(g_system, 8, FMOD_INIT_NORMAL, nullptr);
    std::atexit(shutDown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const UnitCpuLimit limit(10);
    const std::string path = g_dir + ((data[0] & 1) ? "/input.wav" : "/input.mid");
    if (!writeInput(path, data + 1, size - 1)) {
        std::perror(path.c_str());
        std::abort();
    }
    FMOD_SOUND* sound = nullptr;
    FMOD_System_CreateSound(g_system, path.c_str(), FMOD_CREATESAMPLE, nullptr, &sound);
    if (sound) {
        // A decoded sound can be started and released like a sample of the piano.
        FMOD_System_PlaySound(g_system, FMOD_CHANNEL_FREE, sound, 0, nullptr);
        FMOD_Sound_Release(sound);
    }
    return 0;
}
