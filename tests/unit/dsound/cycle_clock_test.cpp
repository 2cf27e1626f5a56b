// The schedule of a server's cycles, learned from its requests: a rewrite
// that counts on it must never miss a cycle that takes its frames before its
// write lands, and should not count many that do not.
#include "outputs/cycle_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qv::dsound {
namespace {

constexpr int kRate = 48000;
// The caller's margin for the write's way to the server.
constexpr double kMarginUs = 500;

// Requests late by 30 to 330 us, one in ten by up to 4.5 ms, as measured.
double Delay(std::mt19937& random) {
    std::uniform_real_distribution<double> usual(30, 330), late(330, 4500), which(0, 1);
    return which(random) < 0.1 ? late(random) : usual(random);
}

// A graph whose cycles start on a schedule, each cycle's request late by what
// Delay draws, and the clock that hears them.
class Graph {
public:
    Graph(std::uint32_t frames, double startUs, unsigned seed) : random_(seed) { Schedule(frames, startUs); }

    // From now on, cycles of `frames` from `startUs` on.
    void Schedule(std::uint32_t frames, double startUs) {
        frames_ = frames;
        start_ = startUs;
        cycle_ = 0;
        next_ = std::max(last_, Start(0) + Delay(random_));
    }
    double Period() const { return 1e6 * frames_ / kRate; }
    double Start(long cycle) const { return start_ + static_cast<double>(cycle) * Period(); }

    // The next cycle's request reaches the clock.
    void Request() {
        clock.Request(static_cast<std::uint64_t>(next_), frames_, kRate);
        last_ = next_;
        ++cycle_;
        next_ = std::max(last_, Start(cycle_) + Delay(random_));
    }
    void Requests(int n) {
        for (int i = 0; i < n; ++i) Request();
    }

    // Timing answers after the last request and before the next (the
    // cycle past it may have started already, its request late), and writes
    // landing 0.1 to 3 ms later: what the clock counts gone covers every cycle that took its
    // frames before the write landed, and at most `spare` more. The mean of
    // the cycles counted more, or -1 where a cycle was missed.
    double ExpectGoneCovered(long spare, const char* what) {
        std::uniform_real_distribution<double> answer(last_, next_), way(100, 3000);
        const std::uint64_t serial = clock.Serial();
        long more = 0;
        constexpr int kAnswers = 500;
        for (int i = 0; i < kAnswers; ++i) {
            const double lands = answer(random_) + way(random_);
            const auto counted = clock.StartsAfter(serial, lands + kMarginUs);
            if (!counted) {
                ADD_FAILURE() << what << ": the schedule is not known";
                return -1;
            }
            long gone = 0;
            while (Start(cycle_ + gone) <= lands) ++gone;
            const auto count = static_cast<long>(*counted);
            EXPECT_GE(count, gone) << what << ": a cycle that took its frames before the write landed was missed";
            EXPECT_LE(count, gone + spare) << what << ": too many cycles counted gone";
            if (count < gone || count > gone + spare) return -1;
            more += count - gone;
        }
        return static_cast<double>(more) / kAnswers;
    }

    CycleClock clock;

private:
    std::mt19937 random_;
    std::uint32_t frames_ = 0;
    double start_ = 0;
    long cycle_ = 0;   // the next cycle whose request comes
    double last_ = 0;  // when the last request came
    double next_ = 0;  // when the next one comes
};

TEST(CycleClock, LearnsTheScheduleThroughLateRequests) {
    for (const std::uint32_t frames : {256u, 1024u}) {
        Graph graph(frames, 1e9, frames);
        graph.Requests(16);
        EXPECT_FALSE(graph.clock.StartsAfter(graph.clock.Serial(), 2e9)) << "known from 16 requests";
        graph.Request();
        EXPECT_EQ(graph.clock.CycleFrames(), frames);
        // After each of many requests, late or not, no cycle is missed; and
        // on the whole hardly one more than gone is counted.
        double more = 0;
        constexpr int kRequests = 400;
        for (int k = 0; k < kRequests; ++k) {
            more += graph.ExpectGoneCovered(1, "steady");
            graph.Request();
        }
        EXPECT_LT(more / kRequests, 0.3) << frames << "-frame cycles";
    }
}

// The graph's schedule moves: later (a late cycle it then keeps to), earlier
// (another driver), or to cycles of another length. From the first request
// that shows it on, no cycle is missed.
TEST(CycleClock, FollowsAScheduleThatMoves) {
    struct Case {
        const char* what;
        double shiftUs;
        std::uint32_t newFrames;
    };
    for (const Case& c :
         {Case{"2 ms later", 2000, 256}, Case{"4 ms later", 4000, 256}, Case{"2 ms earlier", -2000, 256},
          Case{"a longer cycle", 700, 1024}, Case{"a shorter cycle", 300, 128}}) {
        Graph graph(256, 1e9, 7);
        graph.Requests(200);
        graph.Schedule(c.newFrames, graph.Start(200) + c.shiftUs);
        graph.Request();
        for (int k = 0; k < 100; ++k) {
            if (graph.clock.StartsAfter(graph.clock.Serial(), 0)) graph.ExpectGoneCovered(2, c.what);
            graph.Request();
        }
        EXPECT_TRUE(graph.clock.StartsAfter(graph.clock.Serial(), 0)) << c.what << ": not learned again";
    }
}

// An answer from before the schedule changed says nothing of the new one;
// neither does a clock cleared or fed requests of nothing.
TEST(CycleClock, KnowsNothingOfWhatItDidNotHear) {
    Graph graph(256, 1e9, 3);
    graph.Requests(100);
    const std::uint64_t before = graph.clock.Serial();
    ASSERT_TRUE(graph.clock.StartsAfter(before, 2e9));
    graph.Schedule(1024, graph.Start(100));
    graph.Requests(100);
    EXPECT_FALSE(graph.clock.StartsAfter(before, 2e9)) << "an answer from the old schedule";
    EXPECT_TRUE(graph.clock.StartsAfter(graph.clock.Serial(), 2e9));
    graph.clock.Clear();
    EXPECT_FALSE(graph.clock.StartsAfter(graph.clock.Serial(), 2e9));
    for (int i = 0; i < 50; ++i) {
        graph.clock.Request(1000 + i, 0, kRate);
        graph.clock.Request(1000 + i, 256, 0);
    }
    EXPECT_FALSE(graph.clock.StartsAfter(graph.clock.Serial(), 2e9)) << "requests of nothing taught it something";
}

}  // namespace
}  // namespace qv::dsound
