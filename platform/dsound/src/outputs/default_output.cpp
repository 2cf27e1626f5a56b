// Which output a real device plays through, chosen at every open: a server
// that went away and came back as another kind is found again.
#include "outputs/output.h"

#include "environment.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace qv::dsound {
namespace {

bool UserChoseSdl() {
    return EnvValue("SDL_AUDIODRIVER") != nullptr;
}

class DefaultOutput final : public Output {
public:
    explicit DefaultOutput(std::chrono::milliseconds bound)
        : server_(CreatePulseOutput(bound)), sdl_(CreateSdlOutput(bound)) {}

    bool Open(RenderSource& source) override {
        Close();
        if (!UserChoseSdl()) {
            if (server_->Open(source)) {
                if (away_) Say("the sound server is back");
                away_ = false;
                played_ = true;
                return Use(server_.get());
            }
            // A server that is there but does not answer: SDL would wait for it too.
            if (!server_->NoServer()) return false;
            // One line when a server that played goes, however often the
            // console tries to open meanwhile; one when it is back.
            if (played_ && !away_) Say("the sound server went away; the sound comes back with it");
            away_ = played_;
            if (!sdl_->Open(source)) return false;
            SayFallback();
            return Use(sdl_.get());
        }
        return sdl_->Open(source) && Use(sdl_.get());
    }
    void Close() override {
        if (active_) active_->Close();
        active_ = nullptr;
    }
    bool IsLost() override { return active_ && active_->IsLost(); }
    int Rate() const override { return rate_; }
    int PeriodFrames() const override { return period_; }
    // The server's stream may be opening on another thread: it takes a
    // change at any time, and SDL's output has nothing to rewrite.
    void Changed() noexcept override { server_->Changed(); }
    bool NoServer() const override { return server_->NoServer(); }
    bool TellsLoss() const override { return active_ && active_->TellsLoss(); }

private:
    bool Use(Output* output) {
        active_ = output;
        rate_ = output->Rate();
        period_ = output->PeriodFrames();
        return true;
    }

    static void Say(const char* what) { std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what); }

    static void SayFallback() {
        static std::atomic<bool> said{false};
        if (said.exchange(true)) return;
        std::fprintf(stderr, "%s: no sound server answers; playing through SDL's own drivers instead\n",
                     program_invocation_short_name);
    }

    const std::unique_ptr<Output> server_;
    const std::unique_ptr<Output> sdl_;
    Output* active_ = nullptr;
    bool played_ = false;  // the server's stream opened once
    bool away_ = false;    // since, the server went and is not back
    int rate_ = 48000;
    int period_ = 0;
};

}  // namespace

std::unique_ptr<Output> CreateDefaultOutput(std::chrono::milliseconds openBound) {
    return std::make_unique<DefaultOutput>(openBound);
}

}  // namespace qv::dsound
