/* Records a sink's monitor through a native PipeWire capture stream, and dates each buffer
 * by the graph's clock, so that a recording tells to the frame when the sink played what.
 *
 *   pw_capture [--rate HZ] [--latency FRAMES] SINK OUT.raw
 *
 * OUT.raw gets the monitor as raw 16-bit little-endian stereo at HZ (default 48000, the
 * graph's usual rate: no resampling then); OUT.raw.times gets one line per buffer:
 *
 *   buffer PLAYED_NS FIRST_FRAME FRAMES NOW_NS TICKS DELAY BUFFERED QUEUED DURATION
 *
 * PLAYED_NS  when the sink played the buffer's first frame, CLOCK_MONOTONIC nanoseconds (the
 *            clock of std::chrono::steady_clock and of Python's time.monotonic());
 * FIRST_FRAME, FRAMES  where the buffer lies in OUT.raw (frames are written back to back);
 * the rest, pw_time of the cycle that delivered the buffer (pw_stream_get_time_n, taken in
 * the process callback, on the data thread, during that cycle) and the cycle's duration
 * (frames, the graph's spa_io_position), for checking.
 *
 * How PLAYED_NS is reckoned. pw_time.now is the start of the graph's cycle (the driver's
 * clock.nsec), ticks the graph's position then, in frames. A capture stream gets in each cycle
 * what its source gave in the cycle before: from a sink's monitor, the frames the sink took
 * in the previous cycle, which it plays from that cycle's start (so a playback stream's
 * pw_time reckons it: what it queues in a cycle is played pw_time.delay after the cycle's
 * start, and a null sink's delay is 0). The buffer's frames therefore end where this cycle
 * starts, less the capture's own delay (pw_time.delay, 0 from a monitor), the frames still in
 * the converter (pw_time.buffered, 0 at the graph's rate) and what is queued behind the
 * buffer (pw_time.queued: each buffer's size is set to its frames):
 *
 *   PLAYED_NS = now - delay / graph rate - (buffered + queued + FRAMES) / HZ
 *
 * (A sink with a sound card behind it plays its monitor's frames that card's latency later.)
 * bench/pw_capture_check.py checks this with pw_click, a native playback stream that places
 * clicks by its own pw_time: each click is found in the recording at the moment pw_click
 * gave it, to the nanosecond at 48 kHz (through the resampler at 44.1 kHz, within 0.1 ms).
 * The dates are continuous: each buffer starts where the one before ended. A cycle the
 * capture missed (its callback ran too late, or it was stopped) shows as a buffer dated that
 * much past where the one before ended, with TICKS past the last one by more than its
 * DURATION; its frames are not in OUT.raw, whose frames run on without a hole (a reader dates
 * each frame by its own buffer). A change of the graph's quantum steps the graph's clock
 * itself, and both streams' reckoning with it: from 256 to 128 frames the dates step on by
 * 128 frames twice, and back by 128 on the way back, TICKS following the durations. Lines
 * starting with "#" are comments: the header, the stream's states, and at the end how many
 * buffers came, how many cycles were missed and how many frames the writer could not keep
 * (none, unless the disk stalls for seconds).
 *
 * The process callback runs on PipeWire's real-time data thread: it copies the buffer into a
 * ring and returns; the main loop writes the ring out every 20 ms, and once more at the end.
 * SIGTERM or SIGINT stops the capture cleanly: the stream is disconnected, everything
 * received is written and the files are flushed and closed. */

#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#define CHANNELS 2
#define FRAME_BYTES (CHANNELS * (int)sizeof(int16_t))
/* Eight seconds of audio and of buffer records: the writer empties both every 20 ms. */
#define RING_SECONDS 8
#define RECORDS 8192
#define WRITE_EVERY_NS (20 * 1000 * 1000)

struct record {
    int64_t played_ns;
    uint64_t first_frame;
    uint32_t frames;
    struct pw_time time;
    uint64_t duration;
};

struct capture {
    struct pw_main_loop *loop;
    struct pw_stream *stream;
    struct spa_io_position *position;
    uint32_t rate;

    /* Single producer (the data thread), single consumer (the main loop). */
    uint8_t *ring;
    size_t ring_bytes;
    atomic_size_t audio_in, audio_out; /* bytes, ever growing */
    struct record records[RECORDS];
    atomic_size_t records_in, records_out;

    /* Data thread only. */
    uint64_t frames_in;
    uint64_t last_ticks, last_duration;
    atomic_uint_fast64_t buffers, missed_cycles, missed_frames, dropped_frames;

    FILE *raw, *times;
    int failed;
    bool stopping;
};

static int64_t ns_of(int64_t count, uint32_t num, uint32_t denom)
{
    /* count * num / denom seconds, in nanoseconds, without overflow for any session. */
    return (int64_t)((__int128)count * num * SPA_NSEC_PER_SEC / denom);
}

static void on_process(void *data)
{
    struct capture *c = data;
    struct pw_buffer *b;
    while ((b = pw_stream_dequeue_buffer(c->stream)) != NULL) {
        struct spa_data *d = &b->buffer->datas[0];
        const uint32_t offset = SPA_MIN(d->chunk->offset, d->maxsize);
        const uint32_t bytes = SPA_MIN(d->chunk->size, d->maxsize - offset);
        const uint32_t frames = bytes / FRAME_BYTES;
        struct record r = {0};
        /* The size of what is still queued behind this buffer counts in frames. */
        b->size = frames;
        pw_stream_get_time_n(c->stream, &r.time, sizeof r.time);
        r.duration = c->position ? c->position->clock.duration : 0;
        r.frames = frames;
        r.first_frame = c->frames_in;
        r.played_ns = r.time.now - ns_of(r.time.delay, r.time.rate.num, r.time.rate.denom) -
                      ns_of((int64_t)(r.time.buffered + r.time.queued + frames), 1, c->rate);
        atomic_fetch_add(&c->buffers, 1);
        if (c->last_duration && r.time.ticks > c->last_ticks + c->last_duration) {
            atomic_fetch_add(&c->missed_cycles, 1);
            atomic_fetch_add(&c->missed_frames, r.time.ticks - c->last_ticks - c->last_duration);
        }
        c->last_ticks = r.time.ticks;
        c->last_duration = r.duration;

        const size_t in = atomic_load_explicit(&c->audio_in, memory_order_relaxed);
        const size_t out = atomic_load_explicit(&c->audio_out, memory_order_acquire);
        const size_t rin = atomic_load_explicit(&c->records_in, memory_order_relaxed);
        const size_t rout = atomic_load_explicit(&c->records_out, memory_order_acquire);
        if (d->data == NULL || frames == 0) {
            /* nothing to keep */
        } else if (in - out + bytes > c->ring_bytes || rin - rout == RECORDS) {
            atomic_fetch_add(&c->dropped_frames, frames);
        } else {
            const uint8_t *src = (const uint8_t *)d->data + offset;
            const size_t at = in % c->ring_bytes, first = SPA_MIN((size_t)bytes, c->ring_bytes - at);
            memcpy(c->ring + at, src, first);
            memcpy(c->ring, src + first, bytes - first);
            c->records[rin % RECORDS] = r;
            c->frames_in += frames;
            atomic_store_explicit(&c->audio_in, in + bytes, memory_order_release);
            atomic_store_explicit(&c->records_in, rin + 1, memory_order_release);
        }
        pw_stream_queue_buffer(c->stream, b);
    }
}

/* Main loop: writes out what the data thread put in the rings. */
static void write_out(struct capture *c)
{
    const size_t in = atomic_load_explicit(&c->audio_in, memory_order_acquire);
    size_t out = atomic_load_explicit(&c->audio_out, memory_order_relaxed);
    while (out < in) {
        const size_t at = out % c->ring_bytes, n = SPA_MIN(in - out, c->ring_bytes - at);
        if (fwrite(c->ring + at, 1, n, c->raw) != n)
            c->failed = errno ? errno : EIO;
        out += n;
    }
    atomic_store_explicit(&c->audio_out, out, memory_order_release);

    const size_t rin = atomic_load_explicit(&c->records_in, memory_order_acquire);
    size_t rout = atomic_load_explicit(&c->records_out, memory_order_relaxed);
    for (; rout < rin; rout++) {
        const struct record *r = &c->records[rout % RECORDS];
        fprintf(c->times, "buffer %" PRId64 " %" PRIu64 " %u %" PRId64 " %" PRIu64 " %" PRId64 " %" PRIu64 " %" PRIu64
                          " %" PRIu64 "\n",
                r->played_ns, r->first_frame, r->frames, r->time.now, r->time.ticks, r->time.delay,
                r->time.buffered, r->time.queued, r->duration);
    }
    atomic_store_explicit(&c->records_out, rout, memory_order_release);
    if (fflush(c->raw) != 0 || fflush(c->times) != 0)
        c->failed = errno ? errno : EIO;
}

static void on_timer(void *data, uint64_t expirations)
{
    (void)expirations;
    write_out(data);
}

static void on_io_changed(void *data, uint32_t id, void *area, uint32_t size)
{
    struct capture *c = data;
    if (id == SPA_IO_Position)
        c->position = size >= sizeof(struct spa_io_position) ? area : NULL;
}

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param)
{
    struct capture *c = data;
    struct spa_audio_info_raw info;
    if (param == NULL || id != SPA_PARAM_Format)
        return;
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.format != SPA_AUDIO_FORMAT_S16_LE ||
        info.channels != CHANNELS || info.rate != c->rate) {
        fprintf(stderr, "pw_capture: the stream took another format than 16-bit stereo at %u Hz\n", c->rate);
        c->failed = EINVAL;
        pw_main_loop_quit(c->loop);
    }
}

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error)
{
    struct capture *c = data;
    (void)old;
    fprintf(c->times, "# state %s%s%s\n", pw_stream_state_as_string(state), error ? " " : "", error ? error : "");
    if (!c->stopping && (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)) {
        fprintf(stderr, "pw_capture: the stream ended: %s\n", error ? error : "unconnected");
        c->failed = EPIPE;
        pw_main_loop_quit(c->loop);
    }
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .io_changed = on_io_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void on_signal(void *data, int signal_number)
{
    (void)signal_number;
    pw_main_loop_quit(((struct capture *)data)->loop);
}

static int usage(void)
{
    fprintf(stderr, "usage: pw_capture [--rate HZ] [--latency FRAMES] SINK OUT.raw\n");
    return 2;
}

int main(int argc, char *argv[])
{
    static struct capture c;
    unsigned long latency = 0;
    int arg = 1;
    c.rate = 48000;
    for (; arg + 1 < argc && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        char *end;
        const unsigned long value = strtoul(argv[arg + 1], &end, 10);
        if (*end || value == 0 || value > 384000)
            return usage();
        if (strcmp(argv[arg], "--rate") == 0)
            c.rate = (uint32_t)value;
        else if (strcmp(argv[arg], "--latency") == 0)
            latency = value;
        else
            return usage();
    }
    if (argc - arg != 2)
        return usage();
    const char *sink = argv[arg], *path = argv[arg + 1];

    char times_path[4096];
    snprintf(times_path, sizeof times_path, "%s.times", path);
    c.raw = fopen(path, "wb");
    c.times = fopen(times_path, "w");
    c.ring_bytes = (size_t)c.rate * FRAME_BYTES * RING_SECONDS;
    c.ring = malloc(c.ring_bytes);
    if (!c.raw || !c.times || !c.ring) {
        fprintf(stderr, "pw_capture: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    fprintf(c.times, "# pw_capture %s rate %u\n# buffer played_ns first_frame frames now_ns ticks delay buffered "
                     "queued duration\n",
            sink, c.rate);

    pw_init(&argc, &argv);
    c.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(c.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &c);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &c);
    struct spa_source *timer = pw_loop_add_timer(loop, on_timer, &c);
    struct timespec every = {0, WRITE_EVERY_NS};
    pw_loop_update_timer(loop, timer, &every, &every, false);

    struct pw_properties *props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
                          PW_KEY_NODE_NAME, "pw_capture", PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT, sink,
                          NULL);
    if (latency)
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%lu/%u", latency, c.rate);
    /* client-rt.conf: the data thread gets real-time priority, as the server's has, so that a
     * busy machine does not make it miss cycles. */
    struct pw_context *context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", NULL), 0);
    struct pw_core *core = context ? pw_context_connect(context, NULL, 0) : NULL;
    struct spa_hook listener;
    if (core) {
        c.stream = pw_stream_new(core, "pw_capture", props);
        if (c.stream)
            pw_stream_add_listener(c.stream, &listener, &stream_events, &c);
    }

    uint8_t pod[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    const struct spa_pod *params[1];
    params[0] = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat,
                                           &SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_S16_LE,
                                                                    .channels = CHANNELS, .rate = c.rate,
                                                                    .position = {SPA_AUDIO_CHANNEL_FL,
                                                                                 SPA_AUDIO_CHANNEL_FR}));
    if (!c.stream || pw_stream_connect(c.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                       PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT,
                                       params, 1) < 0) {
        fprintf(stderr, "pw_capture: cannot connect to PipeWire\n");
        return 1;
    }

    pw_main_loop_run(c.loop);

    /* Once disconnected, the data thread calls no more: what it left is written last. */
    c.stopping = true;
    pw_stream_disconnect(c.stream);
    write_out(&c);
    fprintf(c.times, "# end buffers %" PRIu64 " missed_cycles %" PRIu64 " missed_frames %" PRIu64
                     " dropped_frames %" PRIu64 "\n",
            (uint64_t)c.buffers, (uint64_t)c.missed_cycles, (uint64_t)c.missed_frames, (uint64_t)c.dropped_frames);
    if (fclose(c.raw) != 0 || fclose(c.times) != 0)
        c.failed = errno ? errno : EIO;
    pw_stream_destroy(c.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_loop_destroy_source(loop, timer);
    pw_main_loop_destroy(c.loop);
    pw_deinit();
    free(c.ring);
    if (c.failed == EINVAL || c.failed == EPIPE)
        return 1;
    if (c.failed) {
        fprintf(stderr, "pw_capture: cannot write %s: %s\n", path, strerror(c.failed));
        return 1;
    }
    return 0;
}
