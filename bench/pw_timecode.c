/* Plays a timecode into a sink through a native PipeWire playback stream: every frame carries
 * the moment the stream reckons, by its own pw_time, that the sink plays it. The reference
 * that bench/pw_capture_check.py compares pw_capture's dating with, frame by frame.
 *
 *   pw_timecode [--rate HZ] SECONDS SINK
 *
 * Plays for SECONDS, then prints "start T0_NS": the moment the first frame is played,
 * CLOCK_MONOTONIC nanoseconds. A frame played at T carries N = round((T - T0) * HZ), its
 * place on a steady timeline from T0, modulo 65536 (1.4 s at 48 kHz): the low byte on the
 * left channel, the high byte on the right, each byte B as the sample 64 * B + 32, which
 * survives the server's conversions to float and back even if they are off by a few steps,
 * and is never 0 (silence carries no code).
 *
 * When a frame is played: the first frame of a buffer filled in this cycle is played
 * pw_time.delay graph frames after pw_time.now (the cycle's start), after what is still
 * queued and buffered in the converter (each buffer's size is set to its frames), as
 * pw_stream.h tells, and after this buffer's own frames, which that sum leaves out: the sink
 * takes the buffer at the start of the next cycle (see pw_capture.c). */

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#define CHANNELS 2

struct player {
    struct pw_main_loop *loop;
    struct pw_stream *stream;
    uint32_t rate;
    int64_t t0_ns; /* 0 until the first buffer; written by the data thread, read at the end */
};

static int64_t ns_of(int64_t count, uint32_t num, uint32_t denom)
{
    return (int64_t)((__int128)count * num * SPA_NSEC_PER_SEC / denom);
}

static int16_t byte_sample(unsigned byte)
{
    return (int16_t)(64 * (byte & 0xff) + 32);
}

static void on_process(void *data)
{
    struct player *p = data;
    struct pw_buffer *b = pw_stream_dequeue_buffer(p->stream);
    if (b == NULL)
        return;
    struct spa_data *d = &b->buffer->datas[0];
    int16_t *out = d->data;
    if (out == NULL)
        return;
    const uint32_t stride = CHANNELS * sizeof(int16_t);
    uint32_t frames = d->maxsize / stride;
    if (b->requested)
        frames = SPA_MIN(frames, (uint32_t)b->requested);
    struct pw_time t;
    pw_stream_get_time_n(p->stream, &t, sizeof t);
    const int64_t first_ns = t.now + ns_of(t.delay, t.rate.num, t.rate.denom) +
                             ns_of((int64_t)(t.queued + t.buffered + frames), 1, p->rate);
    if (p->t0_ns == 0)
        p->t0_ns = first_ns;
    /* The first frame's place on the timeline, in nanoframes, rounded to the nearest frame
     * for each frame. */
    const __int128 at = (__int128)(first_ns - p->t0_ns) * p->rate;
    for (uint32_t k = 0; k < frames; k++) {
        const uint64_t n = (uint64_t)((at + (__int128)k * SPA_NSEC_PER_SEC + SPA_NSEC_PER_SEC / 2) / SPA_NSEC_PER_SEC);
        out[2 * k] = byte_sample((unsigned)n);
        out[2 * k + 1] = byte_sample((unsigned)(n >> 8));
    }
    d->chunk->offset = 0;
    d->chunk->stride = stride;
    d->chunk->size = frames * stride;
    b->size = frames;
    pw_stream_queue_buffer(p->stream, b);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .process = on_process,
};

static void on_stop(void *data, uint64_t expirations)
{
    (void)expirations;
    pw_main_loop_quit(((struct player *)data)->loop);
}

static void on_signal(void *data, int signal_number)
{
    (void)signal_number;
    pw_main_loop_quit(((struct player *)data)->loop);
}

static int usage(void)
{
    fprintf(stderr, "usage: pw_timecode [--rate HZ] SECONDS SINK\n");
    return 2;
}

int main(int argc, char *argv[])
{
    static struct player p;
    p.rate = 48000;
    int arg = 1;
    if (argc > 2 && strcmp(argv[1], "--rate") == 0) {
        p.rate = (uint32_t)strtoul(argv[2], NULL, 10);
        arg = 3;
    }
    if (argc - arg != 2 || p.rate == 0)
        return usage();
    const double seconds = strtod(argv[arg], NULL);

    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(p.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &p);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &p);
    struct spa_source *stop = pw_loop_add_timer(loop, on_stop, &p);
    struct timespec after = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    pw_loop_update_timer(loop, stop, &after, NULL, false);

    struct pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                    PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, "pw_timecode",
                                                    PW_KEY_TARGET_OBJECT, argv[arg + 1], NULL);
    /* client-rt.conf: a real-time data thread, as pw_capture's. */
    struct pw_context *context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", NULL), 0);
    struct pw_core *core = context ? pw_context_connect(context, NULL, 0) : NULL;
    struct spa_hook listener;
    if (core) {
        p.stream = pw_stream_new(core, "pw_timecode", props);
        if (p.stream)
            pw_stream_add_listener(p.stream, &listener, &stream_events, &p);
    }
    uint8_t pod[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    const struct spa_pod *params[1];
    params[0] = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat,
                                           &SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_S16_LE,
                                                                    .channels = CHANNELS, .rate = p.rate,
                                                                    .position = {SPA_AUDIO_CHANNEL_FL,
                                                                                 SPA_AUDIO_CHANNEL_FR}));
    if (!p.stream || pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                       PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS,
                                       params, 1) < 0) {
        fprintf(stderr, "pw_timecode: cannot connect to PipeWire\n");
        return 1;
    }
    pw_main_loop_run(p.loop);
    pw_stream_disconnect(p.stream);
    printf("start %" PRId64 "\n", p.t0_ns);
    pw_stream_destroy(p.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_loop_destroy_source(loop, stop);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return 0;
}
