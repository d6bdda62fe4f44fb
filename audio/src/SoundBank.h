#ifndef AUDIO_SOUNDBANK_H
#define AUDIO_SOUNDBANK_H

// The engine's sounds: files decoded once and cached by path and version, the sounds made
// from them that are still alive, and the prefetcher that decodes files before they are
// asked for. Main thread only: the mixing never sees the bank (a voice keeps its own
// reference to the samples), and the prefetch thread touches nothing here (see Prefetcher.h).

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Loader.h"
#include "Pcm.h"
#include "Prefetcher.h"
#include "Status.h"

namespace audio {

class Engine;

// A sound: its samples in shared ownership (voices that still fade it out keep them).
struct Sound {
    Engine* engine; // the engine that made it; null once that one let it go (it is inert)
    std::shared_ptr<const Pcm> pcm;
    std::string path;
};

class SoundBank
{
public:
    // `engine`: the one whose sounds these are (each sound names it, see Sound); every file
    // is decoded at `rate` frames a second (the output's).
    SoundBank(Engine* engine, int rate) : engine_(engine), rate_(rate), prefetcher_(rate) {}
    ~SoundBank() { releaseAll(); }
    SoundBank(const SoundBank&) = delete;
    SoundBank& operator=(const SoundBank&) = delete;

    // Starts loading the SoundFont in the background, so that the first MIDI file finds it.
    void preloadSoundFont() { prefetcher_.preloadSoundFont(); }
    // Loads a whole file (from the cache when its size and modification time are those
    // cached) into a new live sound.
    Status create(const char* path, Sound*& sound);
    // Whether create() of `path` would return at once (see Engine::isReady). Never waits.
    bool isReady(const char* path);
    // Queues a file to be decoded on the prefetch thread.
    void prefetch(const char* path) { prefetcher_.queue(path); }
    // Whether `sound` is alive and made here.
    bool owns(const Sound* sound) const { return sound && sound->engine == engine_; }
    // The sound is being deleted by its owner: the bank forgets it.
    void forget(Sound* sound) { liveSounds_.erase(sound); }
    // Nothing more is decoded in the background (never waits for a file that blocks).
    void stopPrefetching() { prefetcher_.stop(); }
    // Every live sound becomes inert (its owner still deletes it); the bank keeps none.
    void releaseAll();

    int rate() const { return rate_; }
    size_t cachedFileCount() const { return cache_.size(); }
    // Files decoded so far, on either thread. Any thread.
    int decodedFileCount() const { return prefetcher_.decodedCount(); }

private:
    struct CacheEntry {
        FileStamp stamp;
        std::shared_ptr<const Pcm> pcm;
    };
    // The samples of the file as it is now (`stamp`), from the cache or decoded.
    Status samplesOf(const char* path, const FileStamp& stamp, std::shared_ptr<const Pcm>& pcm);

    Engine* engine_;
    int rate_;
    Prefetcher prefetcher_; // decodes files, and holds the MIDI renderer
    std::unordered_map<std::string, CacheEntry> cache_;
    std::unordered_set<Sound*> liveSounds_;
};

} // namespace audio

#endif
