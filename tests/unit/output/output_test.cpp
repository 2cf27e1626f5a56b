// The SDL output: what an open does when the sound server never answers, how
// deep it queues with and without real-time scheduling, and how its thread
// keeps within the kernel's real-time budget.
#include "outputs/output.h"
#include "outputs/pulse_stream.h"
#include "qv_product.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records the scheduling of the thread that calls it.
class PolicySource final : public qv::dsound::RenderSource {
public:
    void RenderRealtime(float* out, std::uint32_t frames, float*) noexcept override {
        std::fill(out, out + 2 * static_cast<std::size_t>(frames), 0.0f);
        policy.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    }
    bool CalledInRealtime() const {
        const int seen = policy.load();
        return seen == SCHED_RR || seen == SCHED_FIFO;
    }
    std::atomic<int> policy{-1};
};

// A private home and no session bus: nothing of ours is written outside the
// test's folder, and rtkit cannot be reached.
std::filesystem::path PrivateEnvironment(const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / (name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
    for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "PULSE_SERVER",
                                 "PULSE_LATENCY_MSEC", "PIPEWIRE_LATENCY"}) {
        unsetenv(variable);
    }
    return dir;
}

int ThreadCount() {
    return static_cast<int>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Whether a thread of this process may switch itself to real time.
bool MaySetRealtime() {
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = sched_setscheduler(0, SCHED_RR, &param) == 0;
    }).join();
    return allowed;
}

// Takes the right to real-time scheduling from this thread and the threads
// it starts from now on.
void RefuseRealtime() {
    rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    caps[CAP_SYS_NICE / 32].effective &= ~bit;
    caps[CAP_SYS_NICE / 32].permitted &= ~bit;
    caps[CAP_SYS_NICE / 32].inheritable &= ~bit;
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
    ASSERT_FALSE(MaySetRealtime());
}

// The kernel's real-time budget for this process, in microseconds: what SDL
// sets for rtkit (soft, hard), or a portal that cannot reach rtkit (0, 0).
void LimitRealtimeBudget(rlim_t soft, rlim_t hard) {
    rlimit budget{soft, hard};
    ASSERT_EQ(setrlimit(RLIMIT_RTTIME, &budget), 0);
}

// Renders silence; on one call, once, first runs busy for as long as it is
// told (thread CPU time, without a pause), and notes the scheduling it had
// then and has afterwards.
class OverrunSource final : public qv::dsound::RenderSource {
public:
    OverrunSource(int call, std::chrono::milliseconds busy) : overrunCall_(call), busy_(busy) {}
    void RenderRealtime(float* out, std::uint32_t frames, float*) noexcept override {
        std::fill(out, out + 2 * static_cast<std::size_t>(frames), 0.0f);
        const int call = calls.fetch_add(1) + 1;
        if (call != overrunCall_) return;
        before.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
        const auto start = ThreadCpu();
        while (ThreadCpu() - start < busy_) {
        }
        after.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    }
    std::atomic<int> calls{0};
    std::atomic<int> before{-1}, after{-1};

private:
    static std::chrono::nanoseconds ThreadCpu() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
    const int overrunCall_;
    const std::chrono::nanoseconds busy_;
};

// Our lines on stderr (SDL's disk driver adds its own).
int LinesAboutRealtime(const std::string& said) {
    std::istringstream lines(said);
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find("real-time") != std::string::npos;
    return count;
}

// An output through SDL's disk driver, which plays into /dev/null at the pace
// of a sound card.
std::unique_ptr<qv::dsound::Output> OutputIntoNothing() {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    return qv::dsound::CreateSdlOutput();
}

// A server socket at path that takes connections and never serves them, as
// PipeWire's PulseAudio server without a session manager does; -1 if none.
int SilentServer(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0) return -1;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

bool WaitFor(const PolicySource& source) {
    const auto deadline = Clock::now() + 5s;
    while (source.policy.load() < 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return source.policy.load() >= 0;
}

}  // namespace

// A server that refuses fails at once; one that accepts and never answers
// (as PipeWire's PulseAudio server without a session manager) fails when the
// bound runs out. The helper blocked inside SDL is left to itself: a later
// open fails at once without starting another thread, and the process still
// ends (the test's own exit proves it; CTest's timeout would catch a hang).
TEST(SdlOutputOpen, AServerThatDoesNotAnswerCountsAsNoDeviceWithinTheBound) {
    const std::filesystem::path dir = PrivateEnvironment("output-open");
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    const std::filesystem::path socketPath = dir / "silent";
    PolicySource source;
    constexpr auto kBound = 1500ms;

    setenv("PULSE_SERVER", ("unix:" + (dir / "nobody").string()).c_str(), 1);
    {
        auto output = qv::dsound::CreateSdlOutput(kBound);
        const auto start = Clock::now();
        EXPECT_FALSE(output->Open(source));
        EXPECT_LT(Clock::now() - start, kBound) << "a refused connection waited for the bound";
    }

    const int listener = SilentServer(socketPath);
    ASSERT_GE(listener, 0);
    setenv("PULSE_SERVER", ("unix:" + socketPath.string()).c_str(), 1);

    auto output = qv::dsound::CreateSdlOutput(kBound);
    auto start = Clock::now();
    EXPECT_FALSE(output->Open(source));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kBound - 100ms) << "the open failed before the server was waited for";
    EXPECT_LT(took, kBound + 1s);

    const int threads = ThreadCount();
    for (int retry = 0; retry < 3; ++retry) {
        start = Clock::now();
        EXPECT_FALSE(output->Open(source));
        EXPECT_LT(Clock::now() - start, 200ms) << "a reopen waited for the blocked one";
    }
    EXPECT_EQ(ThreadCount(), threads) << "reopens started threads";
    start = Clock::now();
    output.reset();
    EXPECT_LT(Clock::now() - start, 200ms);
    EXPECT_LT(source.policy.load(), 0) << "the source was called";
    close(listener);
}

// The sound server's own stream tells a server that is not there (nothing
// listens: the device falls back to SDL) from one that does not answer (it
// fails within the bound, and the device does not try SDL's drivers, which
// would wait for the same server).
TEST(PulseOutputOpen, NoServerIsToldFromOneThatDoesNotAnswer) {
    const std::filesystem::path dir = PrivateEnvironment("pulse-open");
    unsetenv("SDL_AUDIODRIVER");
    PolicySource source;
    constexpr auto kBound = 1500ms;

    setenv("PULSE_SERVER", ("unix:" + (dir / "nobody").string()).c_str(), 1);
    {
        auto output = qv::dsound::CreatePulseOutput(kBound);
        const auto start = Clock::now();
        EXPECT_FALSE(output->Open(source));
        EXPECT_LT(Clock::now() - start, 500ms) << "a refused connection waited";
        EXPECT_TRUE(output->NoServer());
    }

    const std::filesystem::path socketPath = dir / "silent";
    const int listener = SilentServer(socketPath);
    ASSERT_GE(listener, 0);
    setenv("PULSE_SERVER", ("unix:" + socketPath.string()).c_str(), 1);
    for (auto& output : {qv::dsound::CreatePulseOutput(kBound), qv::dsound::CreateDefaultOutput(kBound)}) {
        const auto start = Clock::now();
        EXPECT_FALSE(output->Open(source));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, kBound - 100ms) << "the open failed before the server was waited for";
        EXPECT_LT(took, kBound + 1s) << "more than one wait for the server";
        EXPECT_FALSE(output->NoServer());
        const auto closing = Clock::now();
        output->Close();
        EXPECT_LT(Clock::now() - closing, 200ms);
    }
    EXPECT_LT(source.policy.load(), 0) << "the source was called";
    close(listener);
}

// On SDL's native PipeWire driver a period is one cycle of the graph: the
// default quantum, or the user's PIPEWIRE_LATENCY at the device's rate.
TEST(PipewirePeriod, DefaultQuantumOrTheUsersLatencyAtTheRate) {
    const struct {
        const char* latency;
        int rate;
        int frames;
    } cases[] = {
        {nullptr, 48000, 1024},
        {"", 48000, 1024},
        {"256/48000", 48000, 256},
        {"512/44100", 48000, 557},
        {"1024/48000", 44100, 941},
        {"1/48000", 48000, 32},
        {"90000/48000", 48000, 8192},
        {"0/48000", 48000, 1024},
        {"256/0", 48000, 1024},
        {"256", 48000, 1024},
        {"256/48000x", 48000, 1024},
        {"-256/48000", 48000, 1024},
        {"99999999999999999999/1", 48000, 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::dsound::PipewirePeriodFrames(c.latency, c.rate), c.frames)
            << (c.latency ? c.latency : "(unset)") << " at " << c.rate;
    }
}

// What the desktop's sound settings are told of the stream, by either
// output: the program's facts, and a role only where one is named (no role:
// the servers keep the stream's volume under the program's id).
TEST(StreamIdentity, TheProgramsFactsAndARoleOnlyWhereOneIsNamed) {
    const struct {
        const char* role;
        const char* pipewireRole;  // how PIPEWIRE_PROPS ends
    } cases[] = {{"", "media.role = null }"}, {nullptr, "media.role = null }"}, {"Music", "media.role = \"Music\" }"}};
    for (const auto& c : cases) {
        const bool named = c.role && *c.role;
        SCOPED_TRACE(c.role ? c.role : "(null)");
        pa_proplist* properties = qv::dsound::NewStreamProperties(c.role);
        EXPECT_STREQ(pa_proplist_gets(properties, PA_PROP_MEDIA_NAME), QV_STREAM_NAME);
        EXPECT_STREQ(pa_proplist_gets(properties, PA_PROP_APPLICATION_ID), QV_APP_ID);
        EXPECT_STREQ(pa_proplist_gets(properties, PA_PROP_APPLICATION_ICON_NAME), QV_APP_ID);
        EXPECT_EQ(pa_proplist_contains(properties, PA_PROP_MEDIA_ROLE) == 1, named);
        if (named) {
            EXPECT_STREQ(pa_proplist_gets(properties, PA_PROP_MEDIA_ROLE), c.role);
        }
        pa_proplist_free(properties);

        const std::string pipewire = qv::dsound::PipewireStreamProps(c.role);
        EXPECT_EQ(pipewire.rfind("{ application.id = \"" QV_APP_ID "\" application.icon-name = \"" QV_APP_ID "\" ", 0),
                  0u)
            << pipewire;
        EXPECT_TRUE(pipewire.ends_with(c.pipewireRole)) << pipewire;
    }
}

// With real time granted the thread keeps the short period; where it is
// refused the output queues deeper, says why once however often it reopens,
// and still plays.
TEST(SdlOutputRealtime, GrantedKeepsTheShortPeriod) {
    PrivateEnvironment("output-rt");
    if (!MaySetRealtime()) GTEST_SKIP() << "this process may not set real-time scheduling";
    PolicySource source;
    auto output = OutputIntoNothing();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(output->Open(source));
    ASSERT_TRUE(WaitFor(source));
    EXPECT_TRUE(source.CalledInRealtime());
    EXPECT_EQ(output->PeriodFrames(), 256);
    output->Close();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LinesAboutRealtime(said), 0) << said;
}

TEST(SdlOutputRealtime, RefusedQueuesDeeperAndSaysWhyOnce) {
    PrivateEnvironment("output-nort");
    RefuseRealtime();
    auto output = OutputIntoNothing();
    ::testing::internal::CaptureStderr();
    for (int open = 0; open < 2; ++open) {
        PolicySource source;
        ASSERT_TRUE(output->Open(source)) << "open " << open;
        ASSERT_TRUE(WaitFor(source));
        EXPECT_FALSE(source.CalledInRealtime());
        EXPECT_EQ(output->PeriodFrames(), 512);
        output->Close();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LinesAboutRealtime(said), 1) << said;
    EXPECT_NE(said.find("no real-time scheduling"), std::string::npos) << said;
    EXPECT_NE(said.find("Operation not permitted"), std::string::npos) << said;
}

// A desktop portal that cannot reach rtkit reports a budget of 0, and SDL sets
// it as the process's RLIMIT_RTTIME. A thread made real-time then is killed by
// the kernel at the first tick that finds it running; the output must rather
// go without real time, and say why.
TEST(SdlOutputRealtime, ABudgetTooShortIsNotTaken) {
    PrivateEnvironment("output-budget");
    if (!MaySetRealtime()) GTEST_SKIP() << "this process may not set real-time scheduling";
    LimitRealtimeBudget(0, 0);
    PolicySource source;
    auto output = OutputIntoNothing();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(output->Open(source));
    ASSERT_TRUE(WaitFor(source));
    std::this_thread::sleep_for(300ms);  // long enough for the kernel to have struck
    EXPECT_FALSE(source.CalledInRealtime());
    EXPECT_EQ(output->PeriodFrames(), 512);
    output->Close();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LinesAboutRealtime(said), 1) << said;
    EXPECT_NE(said.find("for only 0 us without a pause (RLIMIT_RTTIME"), std::string::npos) << said;
}

// With rtkit's budget (SIGXCPU after 100 ms of real time without a pause,
// SIGKILL after 200 ms), a render that runs 300 ms at a stretch is warned, not
// killed: the thread drops to normal scheduling, the output says so once, and
// it goes on rendering. As root, and in a process without privileges whose
// thread carries the reset-on-fork flag, as rtkit's grant has it (such a
// process may not take that flag off its thread).
namespace {

struct Overrun {
    int calls = 0;
    int before = -1, after = -1;  // the thread's policy just before and after
    std::string said;
};

// What the process writes to stderr meanwhile, through a file opened at the
// start: it can still be read once the process has given up its privileges.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file)
        : file_(open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)), saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(file_, STDERR_FILENO);
    }
    std::string Take() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        std::string text;
        char chunk[512];
        for (off_t at = 0;;) {
            const ssize_t got = pread(file_, chunk, sizeof chunk, at);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
            at += got;
        }
        return text;
    }
    ~StderrCapture() {
        close(file_);
        close(saved_);
    }

private:
    const int file_, saved_;
};

Overrun RunOverrun(qv::dsound::Output& output, const std::filesystem::path& dir, bool withoutPrivileges) {
    LimitRealtimeBudget(100000, 200000);
    OverrunSource source(20, 300ms);
    StderrCapture capture(dir / "stderr");
    Overrun seen;
    if (!output.Open(source)) {
        ADD_FAILURE() << "no output";
        seen.said = capture.Take();
        return seen;
    }
    // Every thread of the process at once (glibc passes it on to all).
    if (withoutPrivileges) {
        EXPECT_EQ(setresuid(65534, 65534, 65534), 0);
    }
    const auto deadline = Clock::now() + 10s;
    while (source.calls.load() < 60 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    output.Close();
    seen.said = capture.Take();
    seen.calls = source.calls.load();
    seen.before = source.before.load();
    seen.after = source.after.load();
    return seen;
}

void ExpectDroppedAndPlaying(const Overrun& seen) {
    EXPECT_GE(seen.calls, 60) << "the output stopped rendering after the overrun";
    EXPECT_EQ(seen.before, SCHED_RR);
    EXPECT_EQ(seen.after, SCHED_OTHER);
    EXPECT_EQ(LinesAboutRealtime(seen.said), 1) << seen.said;
    EXPECT_NE(seen.said.find("SIGXCPU"), std::string::npos) << seen.said;
}

}  // namespace

TEST(SdlOutputRealtime, AnOverrunDropsTheThreadToNormalAndItPlaysOn) {
    const std::filesystem::path dir = PrivateEnvironment("output-overrun");
    if (!MaySetRealtime()) GTEST_SKIP() << "this process may not set real-time scheduling";
    auto output = OutputIntoNothing();
    ExpectDroppedAndPlaying(RunOverrun(*output, dir, false));

    // Real time is not taken again by a later open.
    PolicySource again;
    ASSERT_TRUE(output->Open(again));
    ASSERT_TRUE(WaitFor(again));
    EXPECT_FALSE(again.CalledInRealtime());
    EXPECT_EQ(output->PeriodFrames(), 512);
}

TEST(SdlOutputRealtime, AnOverrunWithoutPrivilegesDropsTheThreadAsWell) {
    const std::filesystem::path dir = PrivateEnvironment("output-overrun-user");
    if (!MaySetRealtime() || geteuid() != 0) GTEST_SKIP() << "needs root, to give it up";
    auto output = OutputIntoNothing();
    ExpectDroppedAndPlaying(RunOverrun(*output, dir, true));
}
