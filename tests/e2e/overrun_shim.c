/* Preloaded into the program by the real-time test: the audio thread, once, runs busy without
 * a pause, as a render that overran would, so that the kernel's real-time budget runs out.
 *
 * It stands between the program and SDL_OpenAudioDevice and wraps the program's callback.
 * After the output has played sound (anything but silence) for QUORVEL_E2E_OVERRUN_AFTER_MS,
 * that callback's thread spins for QUORVEL_E2E_OVERRUN_MS of its own CPU time, once per
 * process, then plays on. */
#define _GNU_SOURCE
#include <SDL.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef SDL_AudioDeviceID (*OpenAudioDevice)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int);

static SDL_AudioCallback program_callback;
static long long bytes_per_ms;
static long long after_ms, overrun_ms; /* read when the device opens */
static long long sounding_bytes; /* since the first buffer that was not silent */
static int overran;

static long long env_ms(const char* name, long long fallback) {
    const char* value = getenv(name);
    return value && *value ? atoll(value) : fallback;
}

static long long thread_cpu_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int sounds(const Uint8* bytes, int length) {
    for (int i = 0; i < length; ++i)
        if (bytes[i]) return 1;
    return 0;
}

static void SDLCALL overrunning_callback(void* user, Uint8* bytes, int length) {
    program_callback(user, bytes, length);
    if (overran) return;
    if (sounding_bytes == 0 && !sounds(bytes, length)) return;
    sounding_bytes += length;
    if (sounding_bytes < after_ms * bytes_per_ms) return;
    overran = 1;
    const long long until = thread_cpu_ns() + overrun_ms * 1000000LL;
    while (thread_cpu_ns() < until) {
    }
}

SDL_AudioDeviceID SDL_OpenAudioDevice(const char* device, int iscapture, const SDL_AudioSpec* desired,
                                      SDL_AudioSpec* obtained, int allowed_changes) {
    OpenAudioDevice sdl = (OpenAudioDevice)dlsym(RTLD_NEXT, "SDL_OpenAudioDevice");
    if (!sdl) return 0;
    if (!desired || !desired->callback || iscapture) return sdl(device, iscapture, desired, obtained, allowed_changes);
    SDL_AudioSpec wanted = *desired;
    program_callback = desired->callback;
    after_ms = env_ms("QUORVEL_E2E_OVERRUN_AFTER_MS", 1000);
    overrun_ms = env_ms("QUORVEL_E2E_OVERRUN_MS", 300);
    bytes_per_ms = (long long)wanted.freq * wanted.channels * (SDL_AUDIO_BITSIZE(wanted.format) / 8) / 1000;
    wanted.callback = overrunning_callback;
    return sdl(device, iscapture, &wanted, obtained, allowed_changes);
}
