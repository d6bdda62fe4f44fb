#ifndef AUDIO_PREFETCHER_H
#define AUDIO_PREFETCHER_H

// Files decoded on a thread of their own before they are asked for, and the MIDI renderer
// that every decoding uses, on that thread or on the caller's. What the thread works on
// (the queue, the results, the renderer) is owned by the thread and the Prefetcher
// together, so that nobody ever has to wait for the thread: a file or a SoundFont that
// blocks (a FIFO, a hung network mount) may hold it as long as it likes, and stop() still
// returns at once. Main thread only, but decodedCount().

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Loader.h"
#include "OutputTimes.h"
#include "Pcm.h"
#include "Status.h"

namespace audio {

class Prefetcher
{
public:
    // What the thread made of a file.
    struct Result {
        FileStamp stamp; // of the file it read
        Status result = Status::FileNotFound;
        std::shared_ptr<const Pcm> pcm;
    };

    // Decodes every file at `rate` frames a second (the output's).
    explicit Prefetcher(int rate = kDefaultSampleRate);
    ~Prefetcher(); // stop()
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // Starts loading the SoundFont in the background (see MidiRenderer::preload), before
    // anything is queued.
    void preloadSoundFont();
    // Queues a file for the thread, unless it is queued or decoded already.
    void queue(const std::string& path);
    // Whether a decoding of the file as it is now (`stamp`) waits to be taken. Queues the file
    // when none is queued or waiting (or the one waiting read another version). Never waits.
    bool ready(const std::string& path, const FileStamp& stamp);
    // Takes what the thread made of a file, waiting while it is queued or being decoded.
    // False when it was never queued (or was taken already).
    bool take(const std::string& path, Result& out);
    // Decodes a file on the calling thread (waiting for the renderer while the thread uses it).
    Status decode(const std::string& path, std::shared_ptr<const Pcm>& pcm);
    // Nothing more is decoded in the background, and what was not taken is dropped. The
    // thread gets kPrefetchStopSeconds (OutputTimes.h) to finish the file it is on, then is left to finish it
    // alone (keeping what it works on) instead of being waited for.
    void stop();
    // Files decoded so far, on either thread. Any thread.
    int decodedCount() const;

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared);
    void queueLocked(const std::string& path);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace audio

#endif
