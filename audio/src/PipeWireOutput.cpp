// PipeWire's own stream API behind OutputBackend: a stream of the session's PipeWire server
// (libpipewire-0.3's pw_stream), placed by the server's clock.
//  - Each buffer says when its first frame is heard, from the stream's time report
//    (pw_time): the graph's cycle began at `now`; a buffer filled in it is taken as the next
//    cycle begins, which the graph's driver foretells (its clock's next_nsec, in the
//    position the stream is given), and reaches the device `delay` later (in the graph's
//    ticks), behind what the resampler holds (`buffered`) and the buffers still queued
//    (`queued`). Without the wait for the next cycle every note came one quantum (5.3 ms)
//    late. The next cycle mostly begins this buffer's own frames after `now`, but not where
//    the graph changes its quantum: the driver's timer is set a cycle ahead, so the first
//    cycle of 1024 frames after 256 lasts 256 frames, the first of 256 after 1024 lasts 1024
//    (taking this buffer's frames for it put one buffer 16 ms off each time, and the notes
//    in it). The latency the stream settles to is given beside (BufferTime::settledLead):
//    with this buffer's own frames as the cycle, the session takes a larger quantum's
//    latency once, at its first buffer.
//  - The stream is opened at the graph's own rate, so that the server converts nothing: the
//    rate forced on the graph (clock.force-rate in the server's "settings" metadata, as
//    pw-metadata sets it), else the rate set there (clock.rate), else the configured one
//    (default.clock.rate). A forced 44.1 kHz once got a 48 kHz stream, resampled.
//  - Nothing here waits for the server: a connection is made and a stream connected, and
//    the server's answers come as events on the thread loop (Streaming, Unconnected,
//    Error), pushed to the device's keeper. A server that is stopped holds nothing.
//  - The buffers are filled on PipeWire's real-time data thread (RT_PROCESS); the callback
//    is let go under callbackMutex_, which that thread holds while it fills one.

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "OutputBackend.h"
#include "OutputTimes.h"
#include "Pcm.h"

namespace audio {

namespace {

// PipeWire's roles are capitalised ("Music"); SDL's setting is not.
std::string pipeWireRole(const std::string& role)
{
    std::string capitalised = role;
    if (!capitalised.empty())
        capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    return capitalised;
}

// Once per process. PipeWire's own warnings (a real-time priority refused, say) would reach
// the user's console: only errors are shown, unless the user asked for more (PIPEWIRE_DEBUG).
void initPipeWire()
{
    static std::once_flag once;
    std::call_once(once, [] {
        pw_init(nullptr, nullptr);
        if (!std::getenv("PIPEWIRE_DEBUG"))
            pw_log_set_level(SPA_LOG_LEVEL_ERROR);
    });
}

// PipeWire's clocks count in nanoseconds (the waits' reasons: OutputTimes.h).
constexpr int64_t kAnswerWaitNs = nanosecondsOf(kServerAnswerWaitSeconds);
constexpr int64_t kLongestCycleNs = nanosecondsOf(kLongestCycleSeconds);

// The buffer asked for: 5.3 ms at 48 kHz; at 128 the sound broke off 4 to 6 times as often.
constexpr int kFrames = 256;

class PipeWireOutput : public OutputBackend
{
public:
    explicit PipeWireOutput(const StreamNames& names) : names_(names)
    {
        coreEvents_.version = PW_VERSION_CORE_EVENTS;
        coreEvents_.info = &PipeWireOutput::onCoreInfo;
        coreEvents_.done = &PipeWireOutput::onCoreDone;
        coreEvents_.error = &PipeWireOutput::onCoreError;
        registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents_.global = &PipeWireOutput::onGlobal;
        settingsEvents_.version = PW_VERSION_METADATA_EVENTS;
        settingsEvents_.property = &PipeWireOutput::onSetting;
        streamEvents_.version = PW_VERSION_STREAM_EVENTS;
        streamEvents_.state_changed = &PipeWireOutput::onStateChanged;
        streamEvents_.process = &PipeWireOutput::onProcess;
        streamEvents_.io_changed = &PipeWireOutput::onIoChanged;
    }

    ~PipeWireOutput() override
    {
        close();
        stopSubsystem();
    }

    bool startSubsystem(OutputListener* listener, std::string& error) override
    {
        initPipeWire();
        loop_ = pw_thread_loop_new("tonarelle-pipewire", nullptr);
        if (!loop_) {
            error = std::string("PipeWire: ") + std::strerror(errno);
            return false;
        }
        pw_properties* props = pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME,
                                                 names_.app.c_str(), nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), props, 0);
        if (!context_ || pw_thread_loop_start(loop_) < 0) {
            error = std::string("PipeWire: ") + std::strerror(errno);
            stopSubsystem();
            return false;
        }
        pw_thread_loop_lock(loop_);
        listener_ = listener;
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            spa_zero(coreListener_);
            pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
            if (registry_) {
                spa_zero(registryListener_);
                pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);
            }
            syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        } else {
            error = std::string("no PipeWire server: ") + std::strerror(errno);
        }
        pw_thread_loop_unlock(loop_);
        if (!core_)
            stopSubsystem();
        return core_ != nullptr;
    }

    void stopSubsystem() override
    {
        if (!loop_)
            return;
        pw_thread_loop_lock(loop_);
        if (settings_) {
            spa_hook_remove(&settingsListener_);
            pw_proxy_destroy(settings_);
            settings_ = nullptr;
        }
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        listener_ = nullptr;
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_)
            pw_context_destroy(context_);
        context_ = nullptr;
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
        answered_ = false;
        settingsAsked_ = false;
        defaultRate_ = 0;
        settingsRate_ = 0;
        forcedRate_ = 0;
    }

    OutputCapabilities capabilities() override { return pipeWireCapabilities(); }

    // The graph's rate (see the top of the file), from the server's first answers (a server
    // that does not answer in kAnswerWaitNs is asked no more).
    int defaultRate() override
    {
        if (!loop_)
            return 0;
        pw_thread_loop_lock(loop_);
        timespec until;
        pw_thread_loop_get_time(loop_, &until, kAnswerWaitNs);
        while (!answered_ && core_)
            if (pw_thread_loop_timed_wait_full(loop_, &until) != 0)
                break;
        const int rate = forcedRate_ > 0 ? forcedRate_ : settingsRate_ > 0 ? settingsRate_ : defaultRate_;
        pw_thread_loop_unlock(loop_);
        return rate;
    }

    int open(int rate, int frames, Callback callback, void* userdata, std::string& error) override
    {
        if (!core_) {
            error = "no PipeWire server";
            return 0;
        }
        pw_thread_loop_lock(loop_);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            pipeWireRole(names_.role).c_str(), PW_KEY_APP_NAME, names_.app.c_str(), PW_KEY_MEDIA_NAME,
            names_.stream.c_str(), nullptr);
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", frames, rate);
        stream_ = pw_stream_new(core_, "Tonarelle", props);
        if (!stream_) {
            error = std::string("PipeWire: cannot make a stream: ") + std::strerror(errno);
            pw_thread_loop_unlock(loop_);
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            filled_ = stream_;
            callback_ = callback;
            userdata_ = userdata;
            rate_ = rate;
            frames_ = frames;
        }
        spa_zero(streamListener_);
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents_, this);
        spa_audio_info_raw format;
        spa_zero(format);
        format.format = SPA_AUDIO_FORMAT_S16;
        format.rate = static_cast<uint32_t>(rate);
        format.channels = kOutputChannels;
        format.position[0] = SPA_AUDIO_CHANNEL_FL;
        format.position[1] = SPA_AUDIO_CHANNEL_FR;
        uint8_t podMemory[1024];
        spa_pod_builder builder;
        spa_pod_builder_init(&builder, podMemory, sizeof podMemory);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        const int connected = pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE),
            params, 1);
        pw_thread_loop_unlock(loop_);
        if (connected < 0) {
            error = std::string("PipeWire: cannot connect a stream: ") + std::strerror(-connected);
            close();
            return 0;
        }
        return frames;
    }

    void pause(bool paused) override
    {
        if (!stream_)
            return;
        pw_thread_loop_lock(loop_);
        pw_stream_set_active(stream_, !paused);
        pw_thread_loop_unlock(loop_);
    }

    DeviceStatus status() override { return DeviceStatus::Unknown; } // its events tell

    void close() override
    {
        if (!stream_)
            return;
        {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            filled_ = nullptr;
            callback_ = nullptr;
        }
        pw_thread_loop_lock(loop_);
        closing_ = true; // the stream says Unconnected as it goes: not a loss
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        position_.store(nullptr);
        closing_ = false;
        pw_thread_loop_unlock(loop_);
    }

private:
    void tell(OutputEvent event, const std::string& reason)
    {
        if (listener_ && !closing_)
            listener_->outputEvent(event, reason);
    }

    // The thread loop's thread, under its lock.
    static void onCoreInfo(void* self, const pw_core_info* info)
    {
        auto* output = static_cast<PipeWireOutput*>(self);
        if (const char* rate = info->props ? spa_dict_lookup(info->props, "default.clock.rate") : nullptr)
            output->defaultRate_ = std::atoi(rate);
        pw_thread_loop_signal(output->loop_, false);
    }

    // The first sync's answer follows the registry's globals; where the settings were among
    // them, a second sync's follows their values.
    static void onCoreDone(void* self, uint32_t id, int seq)
    {
        auto* output = static_cast<PipeWireOutput*>(self);
        if (id != PW_ID_CORE || seq != output->syncSeq_)
            return;
        if (output->settings_ && !output->settingsAsked_) {
            output->settingsAsked_ = true;
            output->syncSeq_ = pw_core_sync(output->core_, PW_ID_CORE, 0);
            return;
        }
        output->answered_ = true;
        pw_thread_loop_signal(output->loop_, false);
    }

    static void onGlobal(void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto* output = static_cast<PipeWireOutput*>(self);
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (output->settings_ || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || !name ||
            std::strcmp(name, "settings") != 0)
            return;
        output->settings_ = static_cast<pw_proxy*>(
            pw_registry_bind(output->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!output->settings_)
            return;
        spa_zero(output->settingsListener_);
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(output->settings_), &output->settingsListener_,
                                 &output->settingsEvents_, output);
    }

    // A setting of the whole graph (subject 0); no key: all of them cleared.
    static int onSetting(void* self, uint32_t subject, const char* key, const char*, const char* value)
    {
        auto* output = static_cast<PipeWireOutput*>(self);
        if (subject != PW_ID_CORE)
            return 0;
        const int rate = value ? std::atoi(value) : 0;
        if (!key) {
            output->forcedRate_ = output->settingsRate_ = 0;
        } else if (std::strcmp(key, "clock.force-rate") == 0) {
            output->forcedRate_ = rate;
        } else if (std::strcmp(key, "clock.rate") == 0) {
            output->settingsRate_ = rate;
        }
        return 0;
    }

    static void onCoreError(void* self, uint32_t id, int, int res, const char* message)
    {
        auto* output = static_cast<PipeWireOutput*>(self);
        if (id != PW_ID_CORE)
            return; // a stream's own errors come as its state
        output->tell(OutputEvent::Unconnected, res == -EPIPE ? std::string("the PipeWire server is gone")
                                                             : std::string("PipeWire: ") + (message ? message : ""));
        pw_thread_loop_signal(output->loop_, false);
    }

    static void onStateChanged(void* self, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* output = static_cast<PipeWireOutput*>(self);
        switch (state) {
        case PW_STREAM_STATE_STREAMING:
            output->tell(OutputEvent::Streaming, "");
            break;
        case PW_STREAM_STATE_ERROR:
            output->tell(OutputEvent::Error, std::string("PipeWire: ") + (error ? error : "the stream failed"));
            break;
        case PW_STREAM_STATE_UNCONNECTED:
            output->tell(OutputEvent::Unconnected, "the PipeWire server is gone");
            break;
        default:
            break;
        }
    }

    // The graph's position, which the stream is given as it joins a graph (and loses as it
    // leaves one); read by the data thread.
    static void onIoChanged(void* self, uint32_t id, void* area, uint32_t size)
    {
        if (id == SPA_IO_Position)
            static_cast<PipeWireOutput*>(self)->position_.store(
                size >= sizeof(spa_io_position) ? static_cast<const spa_io_position*>(area) : nullptr);
    }

    // When the buffer filled in the cycle of `now` is taken: as the next cycle begins.
    int64_t nextCycleNs(const pw_time& now, int frames) const
    {
        const spa_io_position* position = position_.load();
        const int64_t foretold = position ? static_cast<int64_t>(position->clock.next_nsec) : 0;
        if (foretold > now.now && foretold - now.now < kLongestCycleNs)
            return foretold;
        return now.now + static_cast<int64_t>(SPA_NSEC_PER_SEC) * frames / rate_; // a driver that foretells nothing
    }

    // PipeWire's real-time data thread: one buffer of the graph's cycle.
    static void onProcess(void* self)
    {
        auto* output = static_cast<PipeWireOutput*>(self);
        std::lock_guard<std::mutex> lock(output->callbackMutex_);
        pw_stream* stream = output->filled_;
        pw_buffer* buffer = stream ? pw_stream_dequeue_buffer(stream) : nullptr;
        if (!buffer)
            return;
        spa_data& data = buffer->buffer->datas[0];
        if (!data.data) {
            pw_stream_queue_buffer(stream, buffer);
            return;
        }
        constexpr int kStride = static_cast<int>(sizeof(int16_t)) * kOutputChannels;
        const int room = static_cast<int>(data.maxsize / kStride);
        const int frames = std::min(room, buffer->requested > 0 ? static_cast<int>(buffer->requested) : output->frames_);
        BufferTime time;
        pw_time now;
        spa_zero(now);
        if (pw_stream_get_time_n(stream, &now, sizeof now) == 0 && now.rate.denom > 0 && now.now > 0) {
            time.askedAt = static_cast<double>(now.now) * 1e-9;
            const double behind = static_cast<double>(now.delay) * now.rate.num / now.rate.denom +
                                  static_cast<double>(now.buffered + now.queued) / output->rate_;
            time.heardAt = static_cast<double>(output->nextCycleNs(now, frames)) * 1e-9 + behind;
            time.settledLead = static_cast<double>(frames) / output->rate_ + behind;
        } else {
            time.askedAt = monotonicSeconds();
        }
        if (output->callback_)
            output->callback_(output->userdata_, static_cast<uint8_t*>(data.data), frames * kStride, time);
        else
            std::memset(data.data, 0, static_cast<size_t>(frames * kStride));
        data.chunk->offset = 0;
        data.chunk->stride = kStride;
        data.chunk->size = static_cast<uint32_t>(frames * kStride);
        buffer->size = static_cast<uint64_t>(frames); // what pw_time's `queued` counts
        pw_stream_queue_buffer(stream, buffer);
    }

    const StreamNames names_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_proxy* settings_ = nullptr; // the graph's "settings" metadata
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_;
    spa_hook registryListener_;
    spa_hook settingsListener_;
    spa_hook streamListener_;
    pw_core_events coreEvents_{};
    pw_registry_events registryEvents_{};
    pw_metadata_events settingsEvents_{};
    pw_stream_events streamEvents_{};
    OutputListener* listener_ = nullptr;
    int syncSeq_ = 0;
    bool answered_ = false;      // the server answered the syncs: the rates below are known
    bool settingsAsked_ = false; // the sync after binding the settings is sent
    int defaultRate_ = 0;        // default.clock.rate, as configured
    int settingsRate_ = 0;       // clock.rate of the settings
    int forcedRate_ = 0;         // clock.force-rate of the settings (0: none)
    bool closing_ = false;

    std::mutex callbackMutex_; // held while a buffer is filled
    pw_stream* filled_ = nullptr; // the stream whose buffers are filled, null once closing
    Callback callback_ = nullptr;
    void* userdata_ = nullptr;
    int rate_ = kDefaultSampleRate;
    int frames_ = kFrames;
    std::atomic<const spa_io_position*> position_{nullptr}; // the graph's, while the stream is in one
};

} // namespace

// Its close waits for no buffer: the data thread is let go under callbackMutex_, and the
// stream destroyed at once.
OutputCapabilities pipeWireCapabilities()
{
    OutputCapabilities can;
    can.frames = kFrames;
    can.canRest = true;
    can.tellsEvents = true;
    can.throughServer = true;
    return can;
}

std::shared_ptr<OutputBackend> makePipeWireOutput(const StreamNames& names)
{
    return std::make_shared<PipeWireOutput>(names);
}

} // namespace audio
