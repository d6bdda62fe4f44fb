/*
 * Turns paths into Sound objects whose samples come from the cache, from a decode the prefetcher
 * finished early, or from one made on the spot, tried in that order. The file's current stamp
 * decides whether earlier samples still fit it.
 */
#include "SoundBank.h"

namespace audio {

Status SoundBank::create(const char* path, Sound*& sound)
{
    sound = nullptr;
    FileStamp stamp;
    if (!statFile(path, stamp)) {
        cache_.erase(path);
        return Status::FileNotFound;
    }
    std::shared_ptr<const Pcm> pcm;
    const Status result = samplesOf(path, stamp, pcm);
    if (result != Status::Ok)
        return result;
    sound = new Sound{engine_, std::move(pcm), path};
    liveSounds_.insert(sound);
    return Status::Ok;
}

Status SoundBank::samplesOf(const char* path, const FileStamp& stamp, std::shared_ptr<const Pcm>& pcm)
{
    auto cached = cache_.find(path);
    if (cached != cache_.end() && cached->second.stamp == stamp) {
        pcm = cached->second.pcm;
        return Status::Ok;
    }
    Prefetcher::Result early;
    Status result;
    // take() removes the result even when its stamp is out of date, and decode() then replaces
    // early.pcm. A failure with a matching stamp is returned without a second try.
    if (prefetcher_.take(path, early) && early.stamp == stamp)
        result = early.result;
    else
        result = prefetcher_.decode(path, early.pcm);
    if (result != Status::Ok) {
        cache_.erase(path);
        return result;
    }
    pcm = early.pcm;
    cache_[path] = CacheEntry{stamp, pcm};
    return Status::Ok;
}

bool SoundBank::isReady(const char* path)
{
    FileStamp stamp;
    if (!statFile(path, stamp))
        return true; // create() says so at once
    auto cached = cache_.find(path);
    if (cached != cache_.end() && cached->second.stamp == stamp)
        return true;
    return prefetcher_.ready(path, stamp);
}

void SoundBank::releaseAll()
{
    // The sounds are only cut off from the engine here, not deleted.
    for (Sound* sound : liveSounds_)
        sound->engine = nullptr;
    liveSounds_.clear();
}

} // namespace audio
