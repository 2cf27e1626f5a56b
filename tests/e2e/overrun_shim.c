/* Preloaded into the program by the real-time test: the audio thread, once, runs busy without
 * a pause, as a render that overran would, so that the kernel's real-time budget runs out.
 *
 * It wraps the callback that renders, on either output: the one the program gives
 * SDL_OpenAudioDevice, and the write callback it gives a PulseAudio stream
 * (pa_stream_set_write_callback, called on the threaded main loop's thread). After the output
 * has played sound (anything but silence) for QUORVEL_E2E_OVERRUN_AFTER_MS, that callback's
 * thread spins for QUORVEL_E2E_OVERRUN_MS of its own CPU time, once per process, then plays on.
 * On the PulseAudio path the sound is what the program hands pa_stream_write. */
#define _GNU_SOURCE
#include <SDL.h>

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

/* What of libpulse's interface this needs, declared by its documented signatures, so that the
 * shim builds and loads without libpulse (it stays unresolved until the program uses it). */
typedef struct pa_stream pa_stream;
typedef void (*pa_stream_request_cb_t)(pa_stream* stream, size_t nbytes, void* userdata);
typedef void (*pa_free_cb_t)(void* p);
typedef struct pa_sample_spec {
    int format;
    uint32_t rate;
    uint8_t channels;
} pa_sample_spec;
typedef int (*StreamWrite)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t, int);
typedef void (*SetWriteCallback)(pa_stream*, pa_stream_request_cb_t, void*);
typedef const pa_sample_spec* (*GetSampleSpec)(pa_stream*);
typedef size_t (*BytesPerSecond)(const pa_sample_spec*);

typedef SDL_AudioDeviceID (*OpenAudioDevice)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int);

static SDL_AudioCallback program_callback;
static long long bytes_per_ms;
static long long after_ms = -1, overrun_ms; /* read when an output opens */
static long long sounding_bytes;            /* since the first buffer that was not silent */
static int overran;

/* One PulseAudio stream's write callback, as the program set it (the console plays one). */
static pa_stream_request_cb_t pulse_callback;
static __thread int in_pulse_callback;

static long long env_ms(const char* name, long long fallback) {
    const char* value = getenv(name);
    return value && *value ? atoll(value) : fallback;
}

static void read_settings(void) {
    if (after_ms >= 0) return;
    after_ms = env_ms("QUORVEL_E2E_OVERRUN_AFTER_MS", 1000);
    overrun_ms = env_ms("QUORVEL_E2E_OVERRUN_MS", 300);
}

static long long thread_cpu_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int sounds(const Uint8* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (bytes[i]) return 1;
    return 0;
}

/* Counts what was rendered; true once it is time to overrun. */
static int count(const Uint8* bytes, size_t length) {
    if (overran || bytes_per_ms <= 0) return 0;
    if (sounding_bytes == 0 && !sounds(bytes, length)) return 0;
    sounding_bytes += (long long)length;
    return sounding_bytes >= after_ms * bytes_per_ms;
}

static void overrun(void) {
    overran = 1;
    const long long until = thread_cpu_ns() + overrun_ms * 1000000LL;
    while (thread_cpu_ns() < until) {
    }
}

/* --- SDL ---------------------------------------------------------------------------------- */
static void SDLCALL overrunning_callback(void* user, Uint8* bytes, int length) {
    program_callback(user, bytes, length);
    if (count(bytes, (size_t)length)) overrun();
}

SDL_AudioDeviceID SDL_OpenAudioDevice(const char* device, int iscapture, const SDL_AudioSpec* desired,
                                      SDL_AudioSpec* obtained, int allowed_changes) {
    OpenAudioDevice sdl = (OpenAudioDevice)dlsym(RTLD_NEXT, "SDL_OpenAudioDevice");
    if (!sdl) return 0;
    if (!desired || !desired->callback || iscapture) return sdl(device, iscapture, desired, obtained, allowed_changes);
    SDL_AudioSpec wanted = *desired;
    program_callback = desired->callback;
    read_settings();
    bytes_per_ms = (long long)wanted.freq * wanted.channels * (SDL_AUDIO_BITSIZE(wanted.format) / 8) / 1000;
    wanted.callback = overrunning_callback;
    return sdl(device, iscapture, &wanted, obtained, allowed_changes);
}

/* --- PulseAudio --------------------------------------------------------------------------- */
static void overrunning_write_callback(pa_stream* stream, size_t nbytes, void* userdata) {
    in_pulse_callback = 1;
    pulse_callback(stream, nbytes, userdata);
    in_pulse_callback = 0;
    /* Spins after the program's callback has written, as SDL's path does after its render. */
    if (!overran && bytes_per_ms > 0 && sounding_bytes > 0 && sounding_bytes >= after_ms * bytes_per_ms) overrun();
}

void pa_stream_set_write_callback(pa_stream* stream, pa_stream_request_cb_t callback, void* userdata) {
    SetWriteCallback next = (SetWriteCallback)dlsym(RTLD_NEXT, "pa_stream_set_write_callback");
    if (!next) return;
    /* SDL's own PulseAudio driver sets one too, whose thread only wakes SDL's: the SDL path
     * above stands for that output. */
    if (!callback || program_callback) {
        next(stream, callback, userdata);
        return;
    }
    read_settings();
    GetSampleSpec spec_of = (GetSampleSpec)dlsym(RTLD_NEXT, "pa_stream_get_sample_spec");
    BytesPerSecond per_second = (BytesPerSecond)dlsym(RTLD_NEXT, "pa_bytes_per_second");
    const pa_sample_spec* spec = spec_of ? spec_of(stream) : NULL;
    if (spec && per_second) bytes_per_ms = (long long)per_second(spec) / 1000;
    pulse_callback = callback;
    next(stream, overrunning_write_callback, userdata);
}

int pa_stream_write(pa_stream* stream, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                    int seek) {
    StreamWrite next = (StreamWrite)dlsym(RTLD_NEXT, "pa_stream_write");
    if (!next) return -1;
    /* What the write callback hands over counts; a rewrite of what is queued (a negative
     * offset) plays in place of what was counted already. */
    if (in_pulse_callback && data && offset >= 0 && !overran && (sounding_bytes > 0 || sounds(data, nbytes)))
        sounding_bytes += (long long)nbytes;
    return next(stream, data, nbytes, free_cb, offset, seek);
}
