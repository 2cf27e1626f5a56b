// Output through SDL's default playback device.
#include "output.h"

#include <SDL.h>

#include <cstdlib>

namespace qv::dsound {
namespace {

constexpr int kFallbackRate = 48000;
// Smaller periods dropped out on busy shared machines.
constexpr int kPeriodFrames = 512;
constexpr const char* kPulseLatencyMsec = "30";

// SDL asks a PulseAudio server to keep just one period queued, which drops
// out whenever the audio thread wakes a few milliseconds late. Keep a few
// periods queued instead, unless the user chose a latency. Set while the
// process starts, before any other thread can read the environment.
[[maybe_unused]] const bool kPulseLatencySet = setenv("PULSE_LATENCY_MSEC", kPulseLatencyMsec, 0) == 0;

class SdlOutput final : public Output {
public:
    ~SdlOutput() override { Close(); }

    bool Open(RenderSource& source) override {
        Close();
        // Without this SDL takes over SIGINT and SIGTERM and they no longer
        // end the process.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // Each open starts the audio driver afresh, so one whose server went
        // away connects again.
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
        initialised_ = true;

        SDL_AudioSpec want{};
        want.freq = DefaultRate();
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = kPeriodFrames;
        want.callback = &SdlOutput::Trampoline;
        want.userdata = this;
        SDL_AudioSpec have{};
        source_ = &source;
        // No changes allowed: SDL converts to whatever the device really takes.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ == 0) {
            Close();
            return false;
        }
        rate_ = want.freq;
        period_ = have.samples ? have.samples : kPeriodFrames;
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    void Close() override {
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        device_ = 0;
        if (initialised_) {
            // Drop the notices of devices coming and going: nobody reads them.
            SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
        initialised_ = false;
    }

    bool IsLost() override {
        if (device_ == 0) return false;
        SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
        // SDL marks a device that it finds disconnected as stopped.
        return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
    }

    int Rate() const override { return rate_; }
    int PeriodFrames() const override { return period_; }

private:
    static int DefaultRate() {
        char* name = nullptr;
        SDL_AudioSpec spec{};
        int rate = kFallbackRate;
        if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && spec.freq > 0) rate = spec.freq;
        SDL_free(name);
        return rate;
    }

    static void Trampoline(void* self, Uint8* stream, int bytes) {
        static_cast<SdlOutput*>(self)->RenderRealtime(reinterpret_cast<float*>(stream), bytes);
    }

    // Real-time: SDL's audio thread.
    void RenderRealtime(float* out, int bytes) noexcept {
        source_->RenderRealtime(out, static_cast<std::uint32_t>(bytes) / (2 * sizeof(float)));
    }

    RenderSource* source_ = nullptr;
    SDL_AudioDeviceID device_ = 0;
    bool initialised_ = false;
    int rate_ = kFallbackRate;
    int period_ = kPeriodFrames;
};

}  // namespace

std::unique_ptr<Output> CreateSdlOutput() { return std::make_unique<SdlOutput>(); }

}  // namespace qv::dsound
