/*
 * Decodes sound files ahead of time on one background thread, which starts when the first path is
 * queued. A path enters queue and pending together; the thread takes it off the queue, decodes it
 * without holding the state mutex, then moves it from pending to done in one locked step, and
 * take() collects it there. Decoding on either thread goes through Shared::decode, where
 * renderMutex lets one run at a time. Once stop is set it stays set, and callers decode for
 * themselves.
 */
#include "Prefetcher.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "MidiRenderer.h"

namespace audio {

struct Prefetcher::Shared {
    explicit Shared(int rate) : midi(rate) {}

    // Held for a whole decode, so it is separate from mutex: queue() and ready() can go on while a
    // file is being read.
    std::mutex renderMutex;
    MidiRenderer midi; // under renderMutex
    std::atomic<int> decoded{0};

    std::mutex mutex; // guards what follows
    std::condition_variable changed;
    std::deque<std::string> queue;                 // waiting, in order
    std::unordered_set<std::string> pending;        // waiting or being decoded
    std::unordered_map<std::string, Result> done;   // decoded, not yet taken
    bool stop = false;
    bool running = false; // the thread has started and not ended

    Status decode(const std::string& path, std::shared_ptr<const Pcm>& pcm)
    {
        auto fresh = std::make_shared<Pcm>();
        Status result;
        {
            std::lock_guard<std::mutex> lock(renderMutex);
            result = loadSoundFile(path, midi, *fresh);
        }
        // Failed decodes count too, but a path whose statFile() fails in run() never gets here.
        decoded++;
        pcm = (result == Status::Ok) ? std::move(fresh) : nullptr;
        return result;
    }
};

Prefetcher::Prefetcher(int rate) : shared_(std::make_shared<Shared>(rate)) {}

Prefetcher::~Prefetcher()
{
    stop();
}

void Prefetcher::preloadSoundFont()
{
    std::lock_guard<std::mutex> lock(shared_->renderMutex);
    shared_->midi.preload();
}

void Prefetcher::queue(const std::string& path)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->pending.count(path) && !shared_->done.count(path))
        queueLocked(path);
}

bool Prefetcher::ready(const std::string& path, const FileStamp& stamp)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->pending.count(path))
        return false;
    auto found = shared_->done.find(path);
    if (found != shared_->done.end()) {
        if (found->second.stamp == stamp)
            return true;
        shared_->done.erase(found); // the file has changed since
    }
    if (shared_->stop)
        return true; // nothing is decoded in the background any more
    // If the thread cannot start, this still answers false once; stop is then set, so the next
    // call answers true.
    queueLocked(path);
    return false;
}

void Prefetcher::queueLocked(const std::string& path)
{
    if (shared_->stop)
        return;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(run, shared_);
        } catch (const std::system_error& e) {
            // The files are then decoded when they are asked for, on the caller's thread.
            std::fprintf(stderr, "AudioEngine: cannot start a thread (%s): sounds are loaded when asked for\n", e.what());
            shared_->stop = true;
            return;
        }
        // Set under the mutex that run() locks first, so the thread cannot clear it before it is
        // set here.
        shared_->running = true;
    }
    shared_->queue.push_back(path);
    shared_->pending.insert(path);
    shared_->changed.notify_all();
}

bool Prefetcher::take(const std::string& path, Result& out)
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // stop() ends this wait too, by emptying pending; done is empty by then, so the lookup fails
    // and the caller gets false.
    shared_->changed.wait(lock, [&] { return shared_->pending.count(path) == 0; });
    auto found = shared_->done.find(path);
    if (found == shared_->done.end())
        return false;
    out = std::move(found->second);
    shared_->done.erase(found);
    return true;
}

Status Prefetcher::decode(const std::string& path, std::shared_ptr<const Pcm>& pcm)
{
    return shared_->decode(path, pcm);
}

int Prefetcher::decodedCount() const
{
    return shared_->decoded.load();
}

void Prefetcher::run(std::shared_ptr<Shared> s)
{
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return s->stop || !s->queue.empty(); });
        if (s->stop)
            break;
        const std::string path = s->queue.front();
        s->queue.pop_front();
        lock.unlock();
        Result done;
        // The stamp is read before the decode, so a file rewritten meanwhile is kept under its
        // older stamp, which ready() compares with the current one.
        done.result = statFile(path.c_str(), done.stamp) ? s->decode(path, done.pcm) : Status::FileNotFound;
        lock.lock();
        if (s->stop)
            break; // stop() has dropped everything: nobody waits for this one
        // Both changes happen under one lock, so take() never finds the path gone from pending but
        // not yet in done.
        s->done[path] = std::move(done);
        s->pending.erase(path);
        s->changed.notify_all();
    }
    s->running = false;
    s->changed.notify_all();
}

void Prefetcher::stop()
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    // Whoever would wait for these decodes them itself.
    shared_->queue.clear();
    shared_->pending.clear();
    // Swapped out so that the results are destroyed when this goes out of scope, after the mutex
    // is released.
    std::unordered_map<std::string, Result> dropped;
    std::swap(dropped, shared_->done);
    shared_->changed.notify_all();
    const bool ended = shared_->changed.wait_for(lock, std::chrono::duration<double>(kPrefetchStopSeconds),
                                                 [&] { return !shared_->running; });
    lock.unlock();
    if (thread_.joinable()) {
        if (ended)
            thread_.join();
        else
            thread_.detach(); // still inside a file: it ends on its own, with its share
    }
}

} // namespace audio
