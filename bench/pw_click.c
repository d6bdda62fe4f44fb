/* Plays clicks into a sink through a native PipeWire playback stream, each placed by the
 * stream's own pw_time at a known moment: the reference that bench/pw_capture_check.py
 * compares pw_capture's dating with.
 *
 *   pw_click [--rate HZ] [--every MS] SECONDS SINK
 *
 * Plays silence with a click every MS milliseconds (default 100.3, so that clicks fall at
 * every place within a cycle) for SECONDS, then prints one line per click:
 *
 *   click PLAYED_NS
 *
 * PLAYED_NS is when the sink plays the click's first frame, CLOCK_MONOTONIC nanoseconds, as
 * pw_stream.h tells a playback stream to reckon it: the first frame of a buffer queued in
 * this cycle is played pw_time.delay graph frames after pw_time.now (the cycle's start),
 * after what is still queued and buffered in the converter. A click is 24 frames at half of
 * full scale, from silence, so that its first frame is found exactly in a recording. */

#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#define CHANNELS 2
#define CLICK_FRAMES 24
#define MAX_CLICKS 100000

struct player {
    struct pw_main_loop *loop;
    struct pw_stream *stream;
    uint32_t rate;
    int64_t every_ns;
    int64_t next_ns;     /* the next click's target; 0 until the first cycle */
    int click_left;      /* frames of the current click still to play */
    int64_t clicks[MAX_CLICKS];
    atomic_int count;
};

static int64_t ns_of(int64_t count, uint32_t num, uint32_t denom)
{
    return (int64_t)((__int128)count * num * SPA_NSEC_PER_SEC / denom);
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
                             ns_of((int64_t)(t.queued + t.buffered), 1, p->rate);
    if (p->next_ns == 0)
        p->next_ns = first_ns + 200 * 1000 * 1000;
    for (uint32_t k = 0; k < frames; k++) {
        const int64_t at = first_ns + ns_of(k, 1, p->rate);
        if (p->click_left == 0 && at >= p->next_ns) {
            const int n = atomic_load(&p->count);
            if (n < MAX_CLICKS) {
                p->clicks[n] = at;
                atomic_store(&p->count, n + 1);
            }
            p->click_left = CLICK_FRAMES;
            p->next_ns += p->every_ns;
        }
        const int16_t v = p->click_left > 0 ? 16384 : 0;
        if (p->click_left > 0)
            p->click_left--;
        out[2 * k] = out[2 * k + 1] = v;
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
    fprintf(stderr, "usage: pw_click [--rate HZ] [--every MS] SECONDS SINK\n");
    return 2;
}

int main(int argc, char *argv[])
{
    static struct player p;
    p.rate = 48000;
    double every_ms = 100.3;
    int arg = 1;
    for (; arg + 1 < argc && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        if (strcmp(argv[arg], "--rate") == 0)
            p.rate = (uint32_t)strtoul(argv[arg + 1], NULL, 10);
        else if (strcmp(argv[arg], "--every") == 0)
            every_ms = strtod(argv[arg + 1], NULL);
        else
            return usage();
    }
    if (argc - arg != 2 || p.rate == 0 || every_ms < 1)
        return usage();
    const double seconds = strtod(argv[arg], NULL);
    p.every_ns = (int64_t)(every_ms * 1e6);

    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(p.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &p);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &p);
    struct spa_source *stop = pw_loop_add_timer(loop, on_stop, &p);
    struct timespec after = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    pw_loop_update_timer(loop, stop, &after, NULL, false);

    struct pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                    PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, "pw_click",
                                                    PW_KEY_TARGET_OBJECT, argv[arg + 1], NULL);
    /* client-rt.conf: the data thread gets real-time priority, as the server's has, so that a
     * busy machine does not make it miss cycles. */
    struct pw_context *context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", NULL), 0);
    struct pw_core *core = context ? pw_context_connect(context, NULL, 0) : NULL;
    struct spa_hook listener;
    if (core) {
        p.stream = pw_stream_new(core, "pw_click", props);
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
        fprintf(stderr, "pw_click: cannot connect to PipeWire\n");
        return 1;
    }
    pw_main_loop_run(p.loop);
    pw_stream_disconnect(p.stream);
    const int n = atomic_load(&p.count);
    for (int k = 0; k < n; k++)
        printf("click %" PRId64 "\n", p.clicks[k]);
    pw_stream_destroy(p.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_loop_destroy_source(loop, stop);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return 0;
}
