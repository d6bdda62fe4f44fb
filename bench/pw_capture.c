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
 * clock.nsec), ticks the graph's position then, in frames; DURATION is the cycle's length.
 * A capture of a sink's monitor gets in each cycle the frames the streams gave the sink in the
 * cycle before (pw_timecode shows it: a frame filled under one cycle's pw_time comes in the
 * next), which the sink, the graph's driver, takes as this cycle starts: a buffer's first
 * frame was played at `now` (a sink with a sound card behind it plays it that card's latency
 * later), less the capture's own delay (pw_time.delay, 0 from a monitor), the frames
 * still in the converter (pw_time.buffered, 0 at the graph's rate) and what is queued behind
 * the buffer (pw_time.queued: each buffer's size is set to its frames):
 *
 *   PLAYED_NS = now - delay / graph rate - (buffered + queued) / HZ
 *
 * A playback stream's buffer is thus played one cycle after the one whose pw_time it is
 * filled under: pw_stream.h's sum for it (delay, queued and buffered after `now`) leaves out
 * that cycle, its own frames. That holds for a callback that comes on time, in the cycle
 * after the last buffer's (TICKS = the last buffer's TICKS + DURATION). One that comes late
 * (the cycles between brought no buffer, or this one brought one already) may hold the
 * frames of the cycle before: PipeWire gives no sign of the cycle its frames come from, and
 * a late callback gets sometimes the latest frames, sometimes the cycle before's. Readers
 * take a late buffer's frames as not dated (capture.py).
 *
 * bench/pw_capture_check.py checks this with pw_timecode, a native playback stream whose
 * every frame carries the moment the stream reckons, by its own pw_time and that cycle, that
 * the sink plays it. Every frame of every buffer that came on time is dated at the moment it
 * carries, to the frame (at the graph's rate; through the resampler, at 44.1 kHz, about 0.07
 * ms early), also right after late buffers and missed cycles; but where the graph
 * changes its quantum its clock steps (the first short cycle lasts as long as a long one),
 * which a playback stream cannot foresee: from 256 frames to 128 one buffer was dated 128
 * frames past its timecode, and back to 256 one 128 before. Three runs of 60 s beside a
 * compiler had 17 late buffers, of which 4 held the frames of the cycle before (dated a cycle
 * late). The dates are continuous, each buffer starting where the one before ended, but where
 * frames never came: the cycles the capture missed (its callback ran too late, or it was
 * stopped), and the step of the clock as the quantum shrinks. OUT.raw has no holes: its
 * frames run on, and a reader dates each by its own buffer. Lines starting with "#" are
 * comments: the header, the stream's states, and at the end how many buffers came, how many
 * were late, how many holes the dates have and how long they last in all, how many buffers
 * overlapped the one before and how many frames the writer could not keep (none, unless the
 * disk stalls for seconds).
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
/* Eight seconds of audio, and more buffer records than that at the smallest quantum (32
 * frames): the writer empties both every 20 ms. */
#define RING_SECONDS 8
#define RECORDS 32768
#define WRITE_EVERY_NS (20 * 1000 * 1000)
/* A buffer dated this much off the end of the one before breaks the dating (through a
 * resampler the dates wander by a frame). */
#define BREAK_NS 100000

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

    /* The data thread's, and the main thread's once the stream is disconnected. */
    uint64_t frames_in;
    struct record last; /* the latest buffer */
    int64_t end_ns;     /* where it ends */
    uint64_t buffers, late, holes, hole_ns, overlaps, dropped_frames;

    FILE *raw, *times;
    int failed;
    bool stopping;
};

static int64_t ns_of(int64_t count, uint32_t num, uint32_t denom)
{
    /* count * num / denom seconds, in nanoseconds, without overflow for any session. */
    return (int64_t)((__int128)count * num * SPA_NSEC_PER_SEC / denom);
}

/* Dates a buffer (see the top of the file) and gives it to the writer, counting where its
 * date does not follow on from the buffer before. */
static void date(struct capture *c, struct record *r)
{
    const bool after_last = c->buffers > 0 && c->last.time.ticks + c->last.duration == r->time.ticks;
    r->played_ns = r->time.now - ns_of(r->time.delay, r->time.rate.num, r->time.rate.denom) -
                   ns_of((int64_t)(r->time.buffered + r->time.queued), 1, c->rate);
    const int64_t step = r->played_ns - c->end_ns;
    if (c->buffers > 0) {
        c->late += !after_last;
        if (step > BREAK_NS) {
            c->holes++;
            c->hole_ns += (uint64_t)step;
        } else if (step < -BREAK_NS) {
            c->overlaps++;
        }
    }
    c->end_ns = r->played_ns + ns_of(r->frames, 1, c->rate);
    c->last = *r;
    c->buffers++;
    const size_t rin = atomic_load_explicit(&c->records_in, memory_order_relaxed);
    c->records[rin % RECORDS] = *r; /* the audio ring fills first: this one never overruns */
    atomic_store_explicit(&c->records_in, rin + 1, memory_order_release);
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
        /* The size of what is still queued behind this buffer counts in frames. */
        b->size = frames;
        const size_t in = atomic_load_explicit(&c->audio_in, memory_order_relaxed);
        const size_t out = atomic_load_explicit(&c->audio_out, memory_order_acquire);
        if (d->data == NULL || frames == 0) {
            /* nothing to keep */
        } else if (in - out + bytes > c->ring_bytes) {
            c->dropped_frames += frames;
        } else {
            struct record r = {.first_frame = c->frames_in, .frames = frames};
            pw_stream_get_time_n(c->stream, &r.time, sizeof r.time);
            r.duration = c->position ? c->position->clock.duration : 0;
            date(c, &r);
            const uint8_t *src = (const uint8_t *)d->data + offset;
            const size_t at = in % c->ring_bytes, first = SPA_MIN((size_t)bytes, c->ring_bytes - at);
            memcpy(c->ring + at, src, first);
            memcpy(c->ring, src + first, bytes - first);
            c->frames_in += frames;
            atomic_store_explicit(&c->audio_in, in + bytes, memory_order_release);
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
    fprintf(c.times, "# end buffers %" PRIu64 " late %" PRIu64 " holes %" PRIu64 " hole_ms %.3f overlaps %" PRIu64
                     " dropped_frames %" PRIu64 "\n",
            c.buffers, c.late, c.holes, c.hole_ns / 1e6, c.overlaps, c.dropped_frames);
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
