// Output through SDL's default playback device.
#include "outputs/output.h"
#include "qv_product.h"

#include "environment.h"
#include "latency_trace.h"
#include "outputs/realtime.h"

#include <SDL.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qv::dsound {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFallbackRate = 48000;

// How deep the output queues: the period (a click waits at most one for the
// next render; on PipeWire it is also the node's latency) and, on PulseAudio,
// the latency asked of the server (it keeps about three quarters of it
// queued, the rest in the sink).
struct Depth {
    int period;
    int pulseLatencyMs;  // two digits
};
// With a real-time audio thread. SDL alone asks PulseAudio for one period,
// and any queue of 10 ms or less runs dry several times a second on a busy
// machine, real time or not: the server moves the data through threads of
// its own that are not real-time. 25 ms asked (about 19 ms queued) was the
// shallowest with no dropout under full load on a quiet host, but SDL hands
// the server its periods in bursts 12 to 20 ms apart, and on a host that
// takes a CPU away for 15 to 25 ms now and then it ran dry in 8 of 14 runs of
// the operator's scenarios; at 50 ms asked, in none of 12 (see the
// measurements). The short period still cuts the wait for the next render.
constexpr Depth kShallow{product::kSdlShallowPeriod, product::kSdlShallowPulseMs};
// Without real time the thread wakes late on a busy machine: deeper still.
constexpr Depth kDeep{product::kSdlDeepPeriod, product::kSdlDeepPulseMs};
static_assert(kShallow.pulseLatencyMs >= 10 && kShallow.pulseLatencyMs <= 99 && kDeep.pulseLatencyMs >= 10 &&
              kDeep.pulseLatencyMs <= 99);

// What the user chose and what the sound server's client libraries read
// when a stream is made: the stream's icon and id, and its role (SDL has
// hints for its name and, on PipeWire only, its role), and the PulseAudio
// latency. Set while the process starts, before any other thread can read
// the environment, and only where the user chose one of SDL's drivers: else
// the sound server's own stream plays, and it sets all of that on the
// stream itself. What the user set stays.
//
// The latency must differ between opens, and setenv is not safe once other
// threads run. So the variable is a buffer of ours handed to putenv, which
// makes that very string part of the environment: an open rewrites its two
// digits in place (on the helper thread, inside the gate, just before SDL
// reads it on that same thread); the name before them never changes.
char g_pulseLatency[] = "PULSE_LATENCY_MSEC=30";
constexpr std::size_t kPulseLatencyDigits = sizeof "PULSE_LATENCY_MSEC=" - 1;

struct Environment {
    bool pulseLatency;     // PULSE_LATENCY_MSEC: the PulseAudio queue
    bool pipewireLatency;  // PIPEWIRE_LATENCY: the PipeWire node's latency
};

const Environment kEnvironment = [] {
    const Environment user{EnvValue("PULSE_LATENCY_MSEC") != nullptr, EnvValue("PIPEWIRE_LATENCY") != nullptr};
    if (!EnvValue("SDL_AUDIODRIVER")) return user;
    // The application's id, and the stream's role where it names one: the
    // servers keep the stream's volume under its role before anything else,
    // else under that id. SDL's PipeWire driver names a role of its own where
    // none is hinted; the properties given here replace it.
    setenv("PULSE_PROP_application.id", product::kAppId, 0);
    setenv("PULSE_PROP_application.icon_name", product::kAppId, 0);
    if (*product::kStreamRole) setenv("PULSE_PROP_media.role", product::kStreamRole, 0);
    setenv("PIPEWIRE_PROPS", PipewireStreamProps(product::kStreamRole).c_str(), 0);
    // The sink the user named for PulseAudio clients, on SDL's own PipeWire
    // driver too: PipeWire's client library takes it as the stream's target.
    if (const char* sink = EnvValue("PULSE_SINK")) setenv("PIPEWIRE_NODE", sink, 0);
    if (!user.pulseLatency) putenv(g_pulseLatency);
    return user;
}();

// Inside the gate: the PulseAudio latency of the next open, unless the user chose one.
void SetPulseLatencyInGate(const Depth& depth) {
    if (kEnvironment.pulseLatency) return;
    std::atomic_ref<char>(g_pulseLatency[kPulseLatencyDigits])
        .store(static_cast<char>('0' + depth.pulseLatencyMs / 10), std::memory_order_relaxed);
    std::atomic_ref<char>(g_pulseLatency[kPulseLatencyDigits + 1])
        .store(static_cast<char>('0' + depth.pulseLatencyMs % 10), std::memory_order_relaxed);
}

// SDL's audio set-up (init, open, close, quit) is not safe from two threads
// at once, and a call of it blocks for ever on a server that accepts and
// never answers; such a call cannot be cancelled. So each runs on a helper
// thread of its own that holds this gate, and the caller waits a bounded
// time. A helper that does not come back keeps the gate: every later open
// then fails at once rather than start another thread. Made once and never
// destroyed, so that a helper still blocked at exit finds it intact.
class Gate {
public:
    static Gate& Get() {
        static Gate* const gate = new Gate;
        return *gate;
    }
    bool Enter(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!opened_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void Leave() {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool busy_ = false;
};

// Between a helper and the caller waiting for it, who may have given up.
struct Handoff {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool abandoned = false;
};

// Runs work on a helper thread inside the gate (entered by gateDeadline).
// True when it finished by deadline. Otherwise the helper goes on by itself;
// once work returns, undo releases on the helper what work made for the
// caller who has gone. Both own (by value or shared) what they touch.
bool RunBounded(std::function<void()> work, std::function<void()> undo, Clock::time_point gateDeadline,
                Clock::time_point deadline) {
    if (!Gate::Get().Enter(gateDeadline)) return false;
    auto handoff = std::make_shared<Handoff>();
    try {
        std::thread([work = std::move(work), undo = std::move(undo), handoff] {
            work();
            std::unique_lock lock(handoff->mutex);
            if (handoff->abandoned) {
                lock.unlock();
                if (undo) undo();
                Gate::Get().Leave();
                return;
            }
            // Left before the caller hears of it: its next call finds the gate open.
            Gate::Get().Leave();
            handoff->finished = true;
            lock.unlock();
            handoff->changed.notify_all();
        }).detach();
    } catch (...) {  // no thread to be had
        Gate::Get().Leave();
        return false;
    }
    std::unique_lock lock(handoff->mutex);
    if (handoff->changed.wait_until(lock, deadline, [&] { return handoff->finished; })) return true;
    handoff->abandoned = true;
    return false;
}

enum Realtime : int { kUnknown, kGranted, kRefused };

// SDL's native PipeWire driver does not report a stream that died with its
// server: it just stops calling back. A running stream that has not called
// back for this long counts as lost (the graph runs it every few
// milliseconds; no sink to link it to is no device either).
constexpr std::chrono::milliseconds kSilentStreamLost{1500};

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Shared by the output and SDL's audio thread, whose callback gets it.
struct Stream {
    RenderSource* source = nullptr;  // set before the device runs, then fixed
    std::atomic<int> realtime{kUnknown};
    std::atomic<std::int64_t> lastCallbackNs{0};  // steady clock
    RealtimeClaim claim;                          // written by the first callback; published by realtime

    // The last owner lets go once the device is closed: its thread is gone.
    ~Stream() { ReleaseRealtime(claim); }

    // Real-time: SDL's audio thread, or the sound library's thread that
    // calls it back. Once per open, the first callback claims real time,
    // before any sound.
    static void Callback(void* self, Uint8* bytes, int length) {
        auto* stream = static_cast<Stream*>(self);
        if (stream->realtime.load(std::memory_order_relaxed) == kUnknown) {
            stream->claim = ClaimRealtime();
            stream->realtime.store(stream->claim.granted ? kGranted : kRefused, std::memory_order_release);
        }
        stream->source->RenderRealtime(reinterpret_cast<float*>(bytes),
                                       static_cast<std::uint32_t>(length) / (2 * sizeof(float)), nullptr);
        stream->lastCallbackNs.store(NowNs(), std::memory_order_relaxed);
        trace::Rendered();
    }
};

// What an open hands back from its helper.
struct Opened {
    SDL_AudioDeviceID device = 0;
    int rate = kFallbackRate;
    int period = 0;
    char driver[32] = "";
};

int DefaultRate() {
    char* name = nullptr;
    SDL_AudioSpec spec{};
    int rate = kFallbackRate;
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && spec.freq > 0) rate = spec.freq;
    SDL_free(name);
    return rate;
}

// Inside the gate. Closes the device (0: none) and ends this open's start of
// the audio driver.
void CloseInGate(SDL_AudioDeviceID device) {
    if (device != 0) SDL_CloseAudioDevice(device);
    // Drop the notices of devices coming and going: nobody reads them.
    SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// ALSA's library writes every error of its configuration on stderr: with no
// card and no server, a few dozen lines at each open SDL tries, four opens a
// second while the server is away. Its errors go nowhere instead; what the
// console says of the server's going and coming back is enough. The library
// is loaded here, once, and stays: SDL's later load of it finds this one,
// with its handler. Where there is no ALSA library, there is nothing to quiet.
void SilentAlsaError(const char*, int, const char*, int, const char*, ...) {}

void QuietAlsa() {
    static const bool done = [] {
        void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!alsa) return false;
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(&SilentAlsaError);
        return true;
    }();
    (void)done;
}

// Inside the gate: opens the default device, paused, with periods of the
// depth's frames (on SDL's native PipeWire driver, of a graph cycle); no
// device in opened when there is none.
void OpenInGate(Opened& opened, Stream* stream, const Depth& depth) {
    const int period = depth.period;
    SetPulseLatencyInGate(depth);
    // Without this SDL takes over SIGINT and SIGTERM and they no longer end
    // the process.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // SDL is not told to ask rtkit for real time as its audio thread starts
    // (SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL): the first callback
    // claims it, the process's own right first (realtime.h).

    // What the desktop's sound settings show for the stream.
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, product::kAppName);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, product::kStreamName);
    QuietAlsa();
    // Each open starts the audio driver afresh, so one whose server went
    // away connects again.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;

    SDL_AudioSpec want{};
    want.freq = DefaultRate();
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(period);
    if (const char* driver = SDL_GetCurrentAudioDriver(); driver && std::strcmp(driver, "pipewire") == 0)
        want.samples = static_cast<Uint16>(PipewirePeriodFrames(EnvValue("PIPEWIRE_LATENCY"), want.freq));
    want.callback = &Stream::Callback;
    want.userdata = stream;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device really takes.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        CloseInGate(0);
        return;
    }
    opened.device = device;
    opened.rate = want.freq;
    opened.period = have.samples ? have.samples : period;
    if (const char* driver = SDL_GetCurrentAudioDriver())
        std::snprintf(opened.driver, sizeof opened.driver, "%s", driver);
}

class SdlOutput final : public Output {
public:
    explicit SdlOutput(std::chrono::milliseconds bound) : bound_(bound) {}
    ~SdlOutput() override { Close(); }

    bool Open(RenderSource& source) override {
        Close();
        InstallRealtimeGuard();
        if (!OpenStream(source, kShallow)) return false;
        if (stream_->realtime.load(std::memory_order_acquire) == kGranted) return true;
        const bool userLatency = (std::strcmp(driver_, "pulseaudio") == 0 && kEnvironment.pulseLatency) ||
                                 (std::strcmp(driver_, "pipewire") == 0 && kEnvironment.pipewireLatency);
        SayFallback(stream_->claim, userLatency);
        if (userLatency) return true;
        // Nothing has played yet: the click that waits for this open loses nothing.
        Close();
        return OpenStream(source, kDeep);
    }

    void Close() override {
        if (device_ == 0) return;
        // Once it is paused SDL calls back no more: the source is not called
        // after this, even if the close below never comes back.
        SDL_PauseAudioDevice(device_, 1);
        const SDL_AudioDeviceID device = device_;
        std::shared_ptr<Stream> stream = std::move(stream_);
        device_ = 0;
        const Clock::time_point deadline = Clock::now() + bound_;
        RunBounded([device, stream] { CloseInGate(device); }, nullptr, deadline, deadline);
    }

    bool IsLost() override {
        if (device_ == 0) return false;
        SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
        // SDL marks a device that it finds disconnected as stopped.
        if (SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) return true;
        if (std::strcmp(driver_, "pipewire") != 0) return false;
        const std::int64_t silent = NowNs() - stream_->lastCallbackNs.load(std::memory_order_relaxed);
        return silent > std::chrono::nanoseconds(kSilentStreamLost).count();
    }

    int Rate() const override { return rate_; }
    int PeriodFrames() const override { return period_; }

private:
    // Opens and starts the device, and waits for its first callback, which
    // finds out whether the thread runs in real time; all of it within the
    // bound.
    bool OpenStream(RenderSource& source, const Depth& depth) {
        const Clock::time_point deadline = Clock::now() + bound_;
        auto stream = std::make_shared<Stream>();
        stream->source = &source;
        auto opened = std::make_shared<Opened>();
        const bool finished = RunBounded([opened, stream, depth] { OpenInGate(*opened, stream.get(), depth); },
                                         [opened, stream] {
                                             if (opened->device != 0) CloseInGate(opened->device);
                                         },
                                         Clock::now(), deadline);
        if (!finished || opened->device == 0) return false;
        device_ = opened->device;
        stream_ = std::move(stream);
        rate_ = opened->rate;
        period_ = opened->period;
        std::snprintf(driver_, sizeof driver_, "%s", opened->driver);
        SDL_PauseAudioDevice(device_, 0);
        while (stream_->realtime.load(std::memory_order_acquire) == kUnknown) {
            if (Clock::now() >= deadline) {
                Close();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (trace::Enabled()) {
            char text[96];
            std::snprintf(text, sizeof text, "driver=%s period=%d rate=%d realtime=%d", driver_, period_, rate_,
                          stream_->realtime.load() == kGranted ? 1 : 0);
            trace::Note("output", text);
        }
        return true;
    }

    // One line per process, however often the output reopens.
    static void SayFallback(const RealtimeClaim& claim, bool userLatency) {
        if (!TakeRealtimeLine()) return;
        char reason[224];
        DescribeRefusal(claim, reason, sizeof reason);
        std::fprintf(stderr, "%s: the audio thread has no real-time scheduling (%s); %s\n",
                     program_invocation_short_name, reason,
                     userLatency ? "the sound server keeps the latency the environment sets"
                                 : "queueing about 45 ms of sound instead, so it plays later");
    }

    const std::chrono::milliseconds bound_;
    std::shared_ptr<Stream> stream_;
    SDL_AudioDeviceID device_ = 0;
    int rate_ = kFallbackRate;
    int period_ = kShallow.period;
    char driver_[32] = "";
};

}  // namespace

int PipewirePeriodFrames(const char* userLatency, int rate) {
    constexpr int kDefaultQuantum = product::kPipewireQuantum;
    // What PipeWire itself accepts as a quantum.
    constexpr long long kShortest = 32, kLongest = 8192;
    unsigned long long frames = 0, per = 0;
    char rest = 0;
    if (!userLatency || std::sscanf(userLatency, "%llu/%llu%c", &frames, &per, &rest) != 2 || frames == 0 || per == 0 ||
        frames > 1000000 || per > 1000000 || rate <= 0)
        return kDefaultQuantum;
    const long long atRate = static_cast<long long>((frames * static_cast<unsigned long long>(rate) + per / 2) / per);
    return static_cast<int>(std::clamp(atRate, kShortest, kLongest));
}

std::string PipewireStreamProps(const char* role) {
    std::string props = "{ application.id = \"" QV_APP_ID "\" application.icon-name = \"" QV_APP_ID "\" media.role = ";
    // null takes out the role SDL would name.
    props += role && *role ? "\"" + std::string(role) + "\"" : "null";
    return props + " }";
}

std::unique_ptr<Output> CreateSdlOutput(std::chrono::milliseconds openBound) {
    return std::make_unique<SdlOutput>(openBound);
}

}  // namespace qv::dsound
