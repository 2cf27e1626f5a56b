// The device's watcher reopening a lost output (that takes its time to open):
// the callers' threads go on meanwhile, and never open it a second time.
#include "api/device_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the fakes below share: an output that the test loses.
class FakeOutput : public qv::dsound::Output {
public:
    void Close() override {}
    bool IsLost() override {
        std::lock_guard lock(mutex_);
        return lost_;
    }
    int Rate() const override { return 48000; }
    int PeriodFrames() const override { return 512; }

protected:
    std::mutex mutex_;
    bool lost_ = false;
};

// An output whose opens after the first wait until the test lets them finish,
// as against a server that is slow to answer.
class HeldOutput final : public FakeOutput {
public:
    bool Open(qv::dsound::RenderSource&) override {
        std::unique_lock lock(mutex_);
        ++opens_;
        changed_.notify_all();
        if (opens_ > 1) changed_.wait(lock, [this] { return released_; });
        lost_ = false;
        return true;
    }

    void Lose() {
        std::lock_guard lock(mutex_);
        lost_ = true;
    }
    bool WaitForOpens(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return opens_ >= count; });
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int Opens() {
        std::lock_guard lock(mutex_);
        return opens_;
    }

private:
    std::condition_variable changed_;
    int opens_ = 0;
    bool released_ = false;
};

}  // namespace

TEST(Watcher, CallsDuringItsSlowReopenNeitherWaitNorOpenAgain) {
    auto held = std::make_unique<HeldOutput>();
    HeldOutput& output = *held;
    qv::dsound::DeviceCore core(std::move(held));
    ASSERT_TRUE(core.Start());
    core.SetReopenInterval(0ms);
    core.Watch();

    output.Lose();  // nobody calls in: the watcher notices, and its reopen hangs
    ASSERT_TRUE(output.WaitForOpens(2)) << "the watcher did not try to reopen";
    auto calls = std::async(std::launch::async, [&] {
        core.PollOutput();
        return core.EnsureOutput();
    });
    const bool returned = calls.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a caller waited for the watcher's open";
    output.Release();
    if (returned) {
        EXPECT_FALSE(calls.get());  // not up yet when asked
    }
    EXPECT_TRUE(core.WaitUntilUp(5s));
    EXPECT_EQ(output.Opens(), 2) << "a caller opened the output beside the watcher";
}

namespace {

// An output whose server is gone until the test brings it back: reopens fail
// (at once here; against a real server, after up to the open's bound). It
// notes which threads tried.
class DownOutput final : public FakeOutput {
public:
    bool Open(qv::dsound::RenderSource&) override {
        std::lock_guard lock(mutex_);
        openers_.push_back(std::this_thread::get_id());
        if (down_) return false;
        lost_ = false;
        return true;
    }
    void SetDown(bool down) {
        std::lock_guard lock(mutex_);
        down_ = down;
        if (down) lost_ = true;
        openers_.clear();  // the first open was the caller's, as every device's is
    }
    bool OpenedOn(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        return std::find(openers_.begin(), openers_.end(), thread) != openers_.end();
    }

private:
    std::vector<std::thread::id> openers_;
    bool down_ = false;
};

}  // namespace

// A click while the server is gone: the caller's thread never tries the
// server itself, so it never waits for one that does not answer.
TEST(Watcher, ACallerNeverOpensAWatchedOutputItself) {
    auto down = std::make_unique<DownOutput>();
    DownOutput& output = *down;
    qv::dsound::DeviceCore core(std::move(down));
    ASSERT_TRUE(core.Start());
    core.SetReopenInterval(0ms);
    core.Watch();

    output.SetDown(true);
    for (int i = 0; i < 20; ++i) {
        core.PollOutput();
        EXPECT_FALSE(core.EnsureOutput());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(output.OpenedOn(std::this_thread::get_id()));
    output.SetDown(false);
    EXPECT_TRUE(core.WaitUntilUp(5s));
    EXPECT_FALSE(output.OpenedOn(std::this_thread::get_id()));
}
