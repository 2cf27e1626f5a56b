// SDL_mixer as a peer of the console: the noise loops, the tone plays on a trigger.
//   peer_sdl_mixer --chunk FRAMES --noise NOISE.wav --tone TONE.wav [--rate HZ]
// The WAV files carry their channels already (the noise on the left, the tone on the right).
#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include "peer_trigger.h"

int main(int argc, char** argv) {
    int chunk = 512, rate = 48000;
    const char *noisePath = NULL, *tonePath = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--chunk"))
            chunk = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rate"))
            rate = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--noise"))
            noisePath = argv[i + 1];
        else if (!strcmp(argv[i], "--tone"))
            tonePath = argv[i + 1];
    }
    if (!noisePath || !tonePath || chunk <= 0 || rate <= 0) {
        fprintf(stderr, "usage: %s --chunk FRAMES --noise NOISE.wav --tone TONE.wav [--rate HZ]\n", argv[0]);
        return 2;
    }
    peer_trigger_init();
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    if (Mix_OpenAudioDevice(rate, AUDIO_S16SYS, 2, chunk, NULL, 0) != 0) {
        fprintf(stderr, "Mix_OpenAudioDevice: %s\n", Mix_GetError());
        return 1;
    }
    Mix_AllocateChannels(2);
    Mix_Chunk* noise = Mix_LoadWAV(noisePath);
    Mix_Chunk* tone = Mix_LoadWAV(tonePath);
    if (!noise || !tone) {
        fprintf(stderr, "Mix_LoadWAV: %s\n", Mix_GetError());
        return 1;
    }
    Mix_PlayChannel(0, noise, -1);
    int frequency = 0, channels = 0;
    Uint16 format = 0;
    Mix_QuerySpec(&frequency, &format, &channels);
    printf("ready SDL_mixer %d.%d.%d, driver %s, %d Hz, %d channels, chunk %d frames\n", SDL_MIXER_MAJOR_VERSION,
           SDL_MIXER_MINOR_VERSION, SDL_MIXER_PATCHLEVEL, SDL_GetCurrentAudioDriver(), frequency, channels, chunk);
    fflush(stdout);
    long long ns = 0;
    while (peer_wait_trigger(&ns)) {
        Mix_PlayChannel(1, tone, 0);  // cuts off the tone before, as the console's voice does
        peer_report_trigger(ns);
    }
    Mix_HaltChannel(-1);
    Mix_FreeChunk(tone);
    Mix_FreeChunk(noise);
    Mix_CloseAudio();
    SDL_Quit();
    return 0;
}
