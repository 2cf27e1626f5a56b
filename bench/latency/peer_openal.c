// OpenAL Soft with its defaults as a peer of the console: the noise loops, the tone plays on
// a trigger.
//   peer_openal --noise NOISE.wav --tone TONE.wav
// The WAV files carry their channels already (the noise on the left, the tone on the right);
// both play with direct channels, so that no panning moves them.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include "peer_trigger.h"

static ALuint make_buffer(const char* path) {
    PeerWave wave;
    if (!peer_read_wave(path, &wave) || (wave.channels != 1 && wave.channels != 2)) {
        fprintf(stderr, "%s: not a 16-bit PCM mono or stereo WAV file\n", path);
        exit(1);
    }
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, wave.channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, wave.samples,
                 (ALsizei)(wave.frames * (size_t)wave.channels * 2), wave.rate);
    free(wave.samples);
    return buffer;
}

int main(int argc, char** argv) {
    const char *noisePath = NULL, *tonePath = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--noise"))
            noisePath = argv[i + 1];
        else if (!strcmp(argv[i], "--tone"))
            tonePath = argv[i + 1];
    }
    if (!noisePath || !tonePath) {
        fprintf(stderr, "usage: %s --noise NOISE.wav --tone TONE.wav\n", argv[0]);
        return 2;
    }
    peer_trigger_init();
    ALCdevice* device = alcOpenDevice(NULL);
    ALCcontext* context = device ? alcCreateContext(device, NULL) : NULL;
    if (!context || !alcMakeContextCurrent(context)) {
        fprintf(stderr, "no OpenAL device\n");
        return 1;
    }
    if (!alIsExtensionPresent("AL_SOFT_direct_channels")) {
        fprintf(stderr, "AL_SOFT_direct_channels is missing\n");
        return 1;
    }
    ALuint sources[2];
    alGenSources(2, sources);
    const ALuint noise = sources[0], tone = sources[1];
    alSourcei(noise, AL_BUFFER, (ALint)make_buffer(noisePath));
    alSourcei(tone, AL_BUFFER, (ALint)make_buffer(tonePath));
    alSourcei(noise, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    alSourcei(tone, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    alSourcei(noise, AL_LOOPING, AL_TRUE);
    alSourcePlay(noise);
    if (alGetError() != AL_NO_ERROR) {
        fprintf(stderr, "OpenAL could not play\n");
        return 1;
    }
    ALCint frequency = 0, refresh = 0;
    alcGetIntegerv(device, ALC_FREQUENCY, 1, &frequency);
    alcGetIntegerv(device, ALC_REFRESH, 1, &refresh);
    double latencyMs = -1;
#ifdef ALC_DEVICE_LATENCY_SOFT
    if (alcIsExtensionPresent(device, "ALC_SOFT_device_clock")) {
        LPALCGETINTEGER64VSOFT get64 = (LPALCGETINTEGER64VSOFT)alcGetProcAddress(device, "alcGetInteger64vSOFT");
        ALCint64SOFT latency = 0;
        if (get64) {
            get64(device, ALC_DEVICE_LATENCY_SOFT, 1, &latency);
            latencyMs = latency / 1e6;
        }
    }
#endif
    printf("ready OpenAL Soft %s, device \"%s\", %d Hz, %d updates a second, device latency %.1f ms\n",
           alGetString(AL_VERSION), alcGetString(device, ALC_DEVICE_SPECIFIER), frequency, refresh, latencyMs);
    fflush(stdout);
    long long ns = 0;
    while (peer_wait_trigger(&ns)) {
        alSourcePlay(tone);  // a playing source starts again from its beginning
        peer_report_trigger(ns);
    }
    alSourceStopv(2, sources);
    alcMakeContextCurrent(NULL);
    alcDestroyContext(context);
    alcCloseDevice(device);
    return 0;
}
