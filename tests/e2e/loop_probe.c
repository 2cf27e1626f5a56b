/* The sound server's main loop, timed from outside: a client with a stream of its own on the
 * default sink, corked (it plays nothing), that asks for the stream's timing every 2 ms, one
 * question at a time, and notes each answer that took 1 ms or more. The server's main loop
 * takes the question up and asks the sink's thread for the stream's place before it answers:
 * the way a client's write takes to the sink.
 *
 * While that way stands still, a write that the program sent to start a sound waits, and the
 * sink may play past where the write begins. Neither the witness stream (its queue rides out a
 * short wait) nor the CPU probes (a main loop waits behind other work on a CPU that is there)
 * show that.
 *
 *     qv_e2e_loop_probe PATH
 *
 * PATH gets "realtime 1|0", then "<sent> <answered>" per late answer, CLOCK_MONOTONIC seconds
 * (Python's time.monotonic()). The server is the one PULSE_SERVER names; the probe ends when
 * the connection does. A probe without real-time priority can wait behind ordinary load
 * itself, so what it notes tells nothing (the harness reads nothing from it then). */
#include <pulse/pulseaudio.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define EVERY_US 2000
#define LATE_S 0.001

static FILE *out;
static pa_stream *stream;
static double sent;

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void ask(pa_context *c);

static void on_timer(pa_mainloop_api *api, pa_time_event *e, const struct timeval *tv, void *c) {
    (void)tv;
    api->time_free(e);
    ask(c);
}

static void on_answer(pa_stream *s, int ok, void *c) {
    (void)s;
    const double answered = now_s();
    if (!ok) exit(0);
    if (answered - sent >= LATE_S) {
        fprintf(out, "%.6f %.6f\n", sent, answered);
        fflush(out);
    }
    pa_context_rttime_new(c, pa_rtclock_now() + EVERY_US, on_timer, c);
}

static void ask(pa_context *c) {
    sent = now_s();
    pa_operation *o = pa_stream_update_timing_info(stream, on_answer, c);
    if (o == NULL) exit(0);
    pa_operation_unref(o);
}

static void on_stream_state(pa_stream *s, void *c) {
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        ask(c);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        exit(0);
    default:
        break;
    }
}

static void on_state(pa_context *c, void *userdata) {
    (void)userdata;
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
        const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, 48000, 1};
        stream = pa_stream_new(c, "e2e-loop-probe", &spec, NULL);
        if (stream == NULL) exit(0);
        pa_stream_set_state_callback(stream, on_stream_state, c);
        if (pa_stream_connect_playback(stream, NULL, NULL, PA_STREAM_START_CORKED, NULL, NULL) < 0) exit(0);
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        exit(0);
    default:
        break;
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    out = fopen(argv[1], "w");
    if (out == NULL) {
        perror(argv[1]);
        return 1;
    }
    struct sched_param param = {.sched_priority = sched_get_priority_max(SCHED_FIFO)};
    const int realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    fprintf(out, "realtime %d\n", realtime);
    fflush(out);

    pa_mainloop *loop = pa_mainloop_new();
    if (loop == NULL) return 1;
    pa_context *c = pa_context_new(pa_mainloop_get_api(loop), "e2e-loop-probe");
    if (c == NULL) return 1;
    pa_context_set_state_callback(c, on_state, NULL);
    if (pa_context_connect(c, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 0;
    int ret = 0;
    pa_mainloop_run(loop, &ret);
    return ret;
}
