// Where a rewrite of the queue begins, driven by what real servers told the
// console's stream (timing/*.txt, recorded by timing/capture.py). At many
// moments of each run the rule is asked where a rewrite made then would start,
// and that is judged against what the server's later answers show it did:
// a start that the server had read past before the write could reach it is
// lost (its first samples are never heard); one far past where the sink
// played is heard late.
#include "outputs/rewrite_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qv::dsound {
namespace {

constexpr std::uint64_t kQueueUs = 100000;  // what the console keeps queued
constexpr std::uint64_t kAskedUs = 2000;    // what it asks the sink to hold
// How long a rewrite's write takes to reach the server's thread once asked
// for: the caller's way, from the rule's answer to the write.
constexpr std::uint64_t kWayUs = 1000;
// How often the replay asks the rule.
constexpr std::uint64_t kEveryUs = 3000;

struct Event {
    enum Kind { kOpen, kAnswer, kRequest, kMark } kind;
    std::uint64_t us = 0;
    TimingAnswer answer;
    bool own = false;
    std::uint32_t frames = 0;
    std::string mark;
};

struct Recording {
    int rate = 48000;
    bool cycles = false;
    std::vector<Event> events;

    std::uint64_t Mark(const std::string& name) const {
        for (const Event& e : events)
            if (e.kind == Event::kMark && e.mark == name) return e.us;
        ADD_FAILURE() << "no mark " << name;
        return 0;
    }
};

Recording Load(const std::string& name) {
    Recording r;
    std::ifstream in(std::string(QV_TIMING_DIR) + "/" + name + ".txt");
    EXPECT_TRUE(in) << name;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        Event e{};
        if (kind == "rate") {
            fields >> r.rate;
        } else if (kind == "cycles") {
            int cycles = 0;
            fields >> cycles;
            r.cycles = cycles != 0;
        } else if (kind == "open") {
            e.kind = Event::kOpen;
            fields >> e.us;
            r.events.push_back(e);
        } else if (kind == "answer") {
            e.kind = Event::kAnswer;
            int corrupt = 0, playing = 0, own = 0;
            fields >> e.us >> e.answer.stampUs >> e.answer.readFrame >> e.answer.writeFrame >> e.answer.sinkUs >>
                e.answer.transportUs >> corrupt >> playing >> own;
            e.answer.readCorrupt = corrupt != 0;
            e.answer.playing = playing != 0;
            e.own = own != 0;
            r.events.push_back(e);
        } else if (kind == "request") {
            e.kind = Event::kRequest;
            fields >> e.us >> e.frames;
            r.events.push_back(e);
        } else if (kind == "mark") {
            e.kind = Event::kMark;
            fields >> e.us >> e.mark;
            r.events.push_back(e);
        }
    }
    EXPECT_FALSE(r.events.empty()) << name;
    return r;
}

// What one rewrite asked at `us` would have done.
struct Probe {
    std::uint64_t us;
    bool lost;       // it started at a frame the server had read before the write reached it
    double heardMs;  // from the moment asked until its start plays (appending where it starts past the queue)
};

// Replays a recording into a fresh rule per connection and asks it every
// kEveryUs while the stream plays.
std::vector<Probe> Replay(const Recording& r) {
    std::vector<Probe> probes;
    std::vector<Event> answers;  // of the current connection, the later ones too (the truth)
    std::optional<RewriteStart> rule;
    std::size_t next = 0;
    const auto& events = r.events;
    while (next < events.size()) {
        // One connection: events[next] is its open (or the file's start).
        const std::size_t begin = next;
        std::size_t end = begin + 1;
        while (end < events.size() && events[end].kind != Event::kOpen) ++end;
        answers.clear();
        for (std::size_t i = begin; i < end; ++i)
            if (events[i].kind == Event::kAnswer) answers.push_back(events[i]);
        rule.emplace(r.rate, kQueueUs, kAskedUs, r.cycles);
        std::optional<TimingAnswer> latest;
        std::size_t fed = begin;
        const std::uint64_t last = end > begin ? events[end - 1].us : 0;
        for (std::uint64_t now = events[begin].us; now <= last; now += kEveryUs) {
            for (; fed < end && events[fed].us <= now; ++fed) {
                const Event& e = events[fed];
                if (e.kind == Event::kAnswer) {
                    latest = e.answer;
                    if (e.own) rule->Answered(e.answer);
                } else if (e.kind == Event::kRequest) {
                    rule->Requested(e.frames, e.us);
                }
            }
            // Asked as a click would, whether the stream plays yet or not.
            if (!latest) continue;
            const auto from = rule->From(*latest, 0, now);
            if (!from || !latest->playing) continue;
            // The server's answers around the moment: the last current by the
            // time the write lands, and the first after the moment asked.
            const std::uint64_t lands = now + kWayUs;
            const Event* before = nullptr;
            const Event* after = nullptr;
            for (const Event& a : answers) {
                if (a.answer.stampUs <= lands) before = &a;
                if (!after && a.answer.stampUs >= now) after = &a;
            }
            if (!before || !after || !after->answer.playing) continue;
            const double rate = r.rate;
            const double played = static_cast<double>(after->answer.readFrame) -
                                  static_cast<double>(after->answer.sinkUs) * rate / 1e6 -
                                  static_cast<double>(after->answer.stampUs - now) * rate / 1e6;
            const double written = static_cast<double>(latest->writeFrame);
            const double starts = std::min(from->frame, written);
            probes.push_back({now, from->frame < written && from->frame < static_cast<double>(before->answer.readFrame),
                              (starts - played) * 1000.0 / rate});
        }
        next = end;
    }
    return probes;
}

struct Case {
    const char* name;      // what the server did
    const char* file;      // its recording
    const char* fromMark;  // judged from this mark on (null: from the start)
    double fromDelayMs;    // this long after it
    double heardWithinMs;  // every start plays within this long of being asked
};

// The bounds: on PulseAudio a rewrite starts past what the sink holds (about
// 2 ms once it plays), the server's way (2 ms and the longest transport of
// late) and the write's way; on PipeWire's server past the cycles that may
// start until the write lands, up to two cycles and the margin.
const Case kCases[] = {
    // The first client of an idle null sink: the sink had rendered 1.8 s of
    // silence ahead and holds that much until it catches up; the stream is
    // not played meanwhile. Once it plays, rewrites start close behind.
    {"an idle sink that rendered far ahead", "pulse-idle-start", "Power_Up", 0, 8},
    {"beside a client that keeps the sink's latency low", "pulse-beside-client", nullptr, 0, 8},
    // Moved to a sink that refuses rewinds (it holds 50 ms at most): the
    // move shows for an answer or two as what the sink holds and a jump of
    // the play position; within a second of the move back, instant again.
    {"moved to a sink that refuses rewinds, and back", "pulse-moved-norewinds-and-back", "back", 1000, 8},
    // Moved to a sink that refuses rewinds and plays nothing: the play
    // position falls back at the move and then jumps ahead by as much.
    {"moved to an idle sink that refuses rewinds, and back", "pulse-moved-to-idle-and-back", "back", 1000, 8},
    // Moved to a sink that had rendered 2 s ahead for its one client: the
    // server rewinds it at the move, and the stream holds little there too.
    {"moved to a sink far ahead, and back", "pulse-moved-far-ahead-and-back", "moved", 1000, 8},
    {"the server restarted", "pulse-restarted", "server_starts", 1000, 8},
    // Every core loaded (stress-ng): the server and the stream's loop run in
    // real time, and their answers stay as prompt as idle.
    {"every core loaded", "pulse-loaded", "Power_Up", 0, 8},
    {"pipewire-pulse at 256-frame cycles", "pipewire-256", nullptr, 500, 2 * 5.34 + 4},
    {"pipewire-pulse at 1024-frame cycles", "pipewire-1024", nullptr, 500, 2 * 21.34 + 4},
};

TEST(RewriteStart, RealServersRunsAreNeitherLostNorLate) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Recording r = Load(c.file);
        const std::vector<Probe> probes = Replay(r);
        ASSERT_GT(probes.size(), 100u) << "the recording holds too little";
        const std::uint64_t from =
            (c.fromMark ? r.Mark(c.fromMark) : 0) + static_cast<std::uint64_t>(c.fromDelayMs * 1000);
        int lost = 0, late = 0, judged = 0;
        std::uint64_t firstLost = 0;
        double latest = 0;
        for (const Probe& p : probes) {
            if (p.lost && lost++ == 0) firstLost = p.us;
            if (p.us < from) continue;
            ++judged;
            late += p.heardMs > c.heardWithinMs;
            latest = std::max(latest, p.heardMs);
        }
        EXPECT_EQ(lost, 0) << "starts lost, of " << probes.size() << ", the first at " << firstLost << " us";
        EXPECT_GT(judged, 100);
        EXPECT_EQ(late, 0) << "starts heard later than " << c.heardWithinMs << " ms, of " << judged << "; the latest "
                           << latest << " ms";
    }
}

// A sink that holds a lot for good (a long fixed delay, no rewinds): a
// rewrite starts right past what it took, so a click is heard as early as
// that sink allows, however much more than the queue it holds.
TEST(RewriteStart, ASinkThatHoldsALotForGood) {
    constexpr int kRate = 48000;
    for (const std::uint64_t heldUs : {30000u, 60000u, 250000u}) {
        RewriteStart rule(kRate, kQueueUs, kAskedUs, false);
        TimingAnswer answer;
        answer.playing = true;
        answer.transportUs = 100;
        std::uint64_t now = 1000000;
        std::optional<RewriteFrom> from;
        for (int i = 0; i < 100; ++i, now += 20000) {
            answer.stampUs = now - 50;
            // The sink plays at the rate; the stream's queue is full.
            const double played = static_cast<double>(now) * kRate / 1e6;
            answer.readFrame = static_cast<std::uint64_t>(played + static_cast<double>(heldUs) * kRate / 1e6);
            answer.writeFrame =
                static_cast<std::int64_t>(played + static_cast<double>(kQueueUs + heldUs) * kRate / 1e6);
            answer.sinkUs = heldUs;
            rule.Answered(answer);
            from = rule.From(answer, 0, now + 5000);
            ASSERT_TRUE(from);
        }
        const double readNow = static_cast<double>(answer.readFrame) + 5000.0 * kRate / 1e6;
        EXPECT_GE(from->frame, readNow) << heldUs << " us held: it would start where the sink read";
        EXPECT_LE(from->frame - readNow, 4.5e-3 * kRate) << heldUs << " us held: later than that sink allows";
    }
}

// An answer of a playing stream whose queue of 100 ms is full.
TimingAnswer Playing(std::uint64_t stampUs, std::uint64_t readFrame, std::uint64_t sinkUs) {
    TimingAnswer answer;
    answer.playing = true;
    answer.stampUs = stampUs;
    answer.readFrame = readFrame;
    answer.writeFrame = static_cast<std::int64_t>(readFrame) + 4800;
    answer.sinkUs = sinkUs;
    return answer;
}

// A server that says nothing of where it reads: no rewrite. An answer older
// than the queue says nothing of where the sink plays now, and is not taken
// for it.
TEST(RewriteStart, AnswersThatTellNothing) {
    RewriteStart rule(48000, kQueueUs, kAskedUs, false);
    TimingAnswer corrupt = Playing(1000, 48000, 1000);
    corrupt.readCorrupt = true;
    EXPECT_FALSE(rule.From(corrupt, 0, 1000));
    const auto from = rule.From(Playing(1000, 48000, 1000), 2000000, 1000 + 2 * kQueueUs);
    ASSERT_TRUE(from);
    EXPECT_DOUBLE_EQ(from->playing, 96000) << "not the library's smoothed time";
}

// The first answers of a stream may show its sink holding less than it was
// asked to (0.2 ms was seen where the null sink then held up to 2 ms): a
// rewrite right after them starts past what was asked all the same.
TEST(RewriteStart, TheFirstAnswersDoNotTellAllTheSinkHolds) {
    RewriteStart rule(48000, kQueueUs, kAskedUs, false);
    const TimingAnswer first = Playing(1000000, 48000, 200);
    rule.Answered(first);
    const auto from = rule.From(first, 0, first.stampUs);
    ASSERT_TRUE(from);
    EXPECT_DOUBLE_EQ(from->heldFrames, 96);
    EXPECT_GE(from->frame, from->playing + 96 + RewriteStart::kLeadUs * 48 / 1000);
}

// A stream corked for 5 s stood still: its play position then is where it
// was, not where the last answer before the rest, moved on by 5 s, puts it.
// Once told that it resumed, the answers after the rest are no stray, and the
// rewrites right after them start as close to the sink as before the rest.
TEST(RewriteStart, AStreamThatRestedGoesOnFromWhereItStood) {
    for (const bool told : {true, false}) {
        RewriteStart rule(48000, kQueueUs, kAskedUs, false);
        std::uint64_t now = 1000000;
        std::uint64_t read = 48000;
        for (int i = 0; i < 50; ++i, now += 20000, read += 960) rule.Answered(Playing(now, read, 2000));
        now += 5000000;  // corked: the read index stands
        if (told) rule.Resumed();
        std::optional<RewriteFrom> from;
        for (int i = 0; i < 3; ++i, now += 20000, read += 960) {
            const TimingAnswer answer = Playing(now, read, 2000);
            rule.Answered(answer);
            from = rule.From(answer, 0, now + 1000);
        }
        ASSERT_TRUE(from);
        const double ahead = (from->frame - from->playing) * 1e6 / 48000;
        if (told)
            EXPECT_LE(ahead, 2000 + RewriteStart::kLeadUs + 1000) << "held back by the rest";
        else
            EXPECT_GT(ahead, 1e6) << "the rest counts as a stray of the play position";
    }
}

}  // namespace
}  // namespace qv::dsound
