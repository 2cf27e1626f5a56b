// The packet layer against packets built by hand, byte by byte, so the reader
// and the writer are each checked against the format and not only against
// each other. Every packet is parsed from a buffer of exactly its length, so
// a read past it is caught under the address sanitizer.
#include "osc_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using qv::osc::Argument;
using qv::osc::kImmediately;
using qv::osc::kMaxBundleDepth;
using qv::osc::kMaxMessagesPerPacket;
using qv::osc::kMaxPacketSize;
using qv::osc::Message;

// Big-endian packet bytes. cuts holds the lengths at which a shorter copy is
// still a whole packet: after a message's address, after a bundle's header
// and after each of its elements.
struct Bytes {
    // Padding is counted from the start of this buffer, so Str and Blob pad rightly only when the
    // data before them ends on a multiple of 4. An element is built in its own Bytes and copied in
    // whole, which keeps its padding right inside a bundle as well.
    std::vector<std::uint8_t> data;
    // These are lengths of this buffer alone. Element does not take over the cuts of what it
    // copies in: a bundle cut inside an element has a size field that promises more bytes than are
    // left, and so is not whole.
    std::vector<std::size_t> cuts;

    Bytes& U32(std::uint32_t v) {
        // The most significant byte goes first and the cast keeps the low 8 bits of each shift:
        // 0xFFFFFFFB becomes FF FF FF FB, which is -5 as a signed 32-bit integer.
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(std::uint8_t(v >> shift));
        return *this;
    }
    Bytes& U64(std::uint64_t v) { return U32(std::uint32_t(v >> 32)).U32(std::uint32_t(v)); }
    Bytes& Raw(std::string_view raw) {
        // Neither a terminator nor padding is added, which is how the malformed cases get their
        // broken strings. Zeros inside raw are kept only if the caller gave a length, since a
        // plain literal ends at its first zero.
        data.insert(data.end(), raw.begin(), raw.end());
        return *this;
    }
    // An OSC-string: a zero, then zeros to a multiple of 4.
    Bytes& Str(std::string_view s) {
        Raw(s);
        // The zero comes before the test of the size, so a string that already fills its last word
        // still gets a terminator: "abc" takes one zero and ends at 4, "abcd" takes four and ends
        // at 8, and "" takes four.
        do {
            data.push_back(0);
        } while (data.size() % 4);
        return *this;
    }
    Bytes& Blob(std::string_view b) {
        // The size counts the content without its padding. Unlike a string, a blob has no
        // terminator, so one of 4 bytes gets no zeros, one of 5 gets three, and an empty one is
        // its size field alone.
        U32(std::uint32_t(b.size())).Raw(b);
        while (data.size() % 4) data.push_back(0);
        return *this;
    }
    Bytes& Element(const Bytes& e) {
        U32(std::uint32_t(e.data.size()));
        data.insert(data.end(), e.data.begin(), e.data.end());
        // The bundle may end after this element, as nothing in its header says how many elements
        // follow.
        cuts.push_back(data.size());
        return *this;
    }
};

Bytes Msg(std::string_view address, std::string_view tags = {}) {
    Bytes b;
    b.Str(address);
    // Empty tags leave the type tag string out altogether, which is not the same packet as one
    // with ",". In the first case cuts stays empty, and the round trip test relies on that to tell
    // the two apart.
    if (!tags.empty()) {
        // Cut here, the packet is an address alone, which counts as a message without arguments.
        b.cuts.push_back(b.data.size());
        b.Str(tags);
    }
    return b;
}

Bytes Bundle(std::uint64_t timeTag, std::initializer_list<Bytes> elements = {}) {
    Bytes b;
    b.Str("#bundle").U64(timeTag);
    // The marker with its zero takes 8 bytes and the time tag 8 more, so the first cut is at 16,
    // where the packet is an empty bundle.
    b.cuts.push_back(b.data.size());
    for (const Bytes& e : elements) b.Element(e);
    return b;
}

// A bundle of n messages, nested so the innermost bundle is at depth.
Bytes Nested(int depth, const Bytes& inner) {
    // Tags grow inwards: at depth 3 the innermost bundle has 103 and those around it 102 and 101.
    // The innermost is thus the latest, and its tag is the one the message should get. At depth 1
    // the loop does not run.
    Bytes b = Bundle(100 + depth, {inner});
    for (int d = depth - 1; d >= 1; --d) b = Bundle(100 + d, {b});
    return b;
}

Argument Int(char type, std::int64_t v) {
    Argument a;
    a.type = type;
    // One signed 64-bit field serves the integer types. An 'r' or 'm' value is held unsigned, so
    // 0xFF8000FF is 4286578943 here and not a negative number.
    a.integer = v;
    return a;
}
Argument Real(char type, double v) {
    Argument a;
    a.type = type;
    a.real = v;
    return a;
}
Argument Text(char type, std::string_view v) {
    Argument a;
    a.type = type;
    a.bytes.assign(v);
    return a;
}
Argument Tag(char type) {
    // Describe prints the integer whatever the type is, so a tag without data is expected to come
    // back with 0 there.
    return Int(type, 0);
}

// The default is the time tag expected of a message that stands outside a bundle.
Message Make(std::string address, std::vector<Argument> args = {}, std::uint64_t timeTag = kImmediately) {
    Message m;
    m.address = std::move(address);
    m.arguments = std::move(args);
    m.timeTag = timeTag;
    return m;
}

// Everything a message holds, reals by their bits (so NaN and -0 count), for
// comparisons that show what differs.
std::string Describe(const Message& m) {
    std::string out = m.address + " @" + std::to_string(m.timeTag);
    for (const Argument& a : m.arguments) {
        std::uint64_t bits = 0;
        // Comparing the values themselves would not do: NaN differs from itself, and -0.0 equals
        // 0.0 although its top bit is set.
        std::memcpy(&bits, &a.real, sizeof bits);
        char line[96];
        // The line is appended as a C string, so a type of zero would end it early and hide the
        // fields after it; '0' is printed in its place.
        std::snprintf(line, sizeof line, " | %c %lld %016llx ", a.type ? a.type : '0',
                      static_cast<long long>(a.integer), static_cast<unsigned long long>(bits));
        out += line;
        // The unsigned type matters: a byte of 0xFF held in a signed char would be widened to a
        // negative int and printed as ffffffff.
        for (unsigned char c : a.bytes) {
            std::snprintf(line, sizeof line, "%02x", c);
            out += line;
        }
    }
    return out;
}
std::string Describe(const std::vector<Message>& ms) {
    std::string out;
    for (const Message& m : ms) out += Describe(m) + "\n";
    return out;
}

// Parses from a copy of exactly the packet's length; a refusal must leave
// the output empty, whatever it held before.
bool Parse(const std::vector<std::uint8_t>& packet, std::vector<Message>& out) {
    // A vector grown by push_back can have spare room behind its last byte, where a read past the
    // end might go unnoticed.
    std::vector<std::uint8_t> exact(packet);
    // The old entry serves both outcomes: after a refusal it must be gone, and after a success it
    // would show up in the comparison if the reader appended to the output instead of replacing
    // it.
    out.assign(1, Make("/stale"));
    const bool ok = qv::osc::ParsePacket(exact.data(), exact.size(), out);
    if (!ok) {
        // An ASSERT macro cannot be used here, because it returns without a value and this
        // function returns a bool.
        EXPECT_TRUE(out.empty());
    }
    return ok;
}

struct ValidCase {
    const char* name;
    Bytes packet;
    // The messages are in packet order, with the time tag each should have after the bundles
    // around it are taken into account. The parse test compares against them and the encode test
    // uses them as input.
    std::vector<Message> expected;
};

std::vector<ValidCase> ValidCases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t nanBits = 0;
    // The packet carries the bits of the same float that the expected argument is widened from, so
    // both sides go through one float to double conversion and can be compared bit by bit.
    std::memcpy(&nanBits, &nan, 4);
    // "/abc" has exactly four characters, so its terminator takes a whole word and the address is
    // 8 bytes long. In bundles a message gets the latest of the tags around it, with the immediate
    // tag before all others: 500 inside 900 gives 900, 500 inside an immediate bundle gives 500,
    // and an immediate bundle inside one with tag 0 gives 0.
    std::vector<ValidCase> cases = {
        {"no type tag string", Msg("/quorvel/power-up"), {Make("/quorvel/power-up")}},
        {"empty type tag string", Msg("/quorvel/state", ","), {Make("/quorvel/state")}},
        {"address of 4k characters", Msg("/abc", ","), {Make("/abc")}},
        {"int32", Msg("/i", ",ii").U32(60).U32(0xFFFFFFFB), {Make("/i", {Int('i', 60), Int('i', -5)})}},
        {"char, rgba, midi",
         Msg("/c", ",crm").U32('A').U32(0xFF8000FF).U32(0x90403C7F),
         {Make("/c", {Int('c', 'A'), Int('r', 0xFF8000FF), Int('m', 0x90403C7F)})}},
        {"int64 and time tag",
         Msg("/h", ",ht").U64(0x8000000000000000ull).U64(0xFFFFFFFF00000001ull),
         {Make("/h", {Int('h', std::numeric_limits<std::int64_t>::min()),
                      Int('t', static_cast<std::int64_t>(0xFFFFFFFF00000001ull))})}},
        {"float32",
         Msg("/f", ",fff").U32(0x3FC00000).U32(0x80000000).U32(nanBits),
         {Make("/f", {Real('f', 1.5), Real('f', -0.0), Real('f', nan)})}},
        {"float64", Msg("/d", ",d").U64(0xC00A000000000000ull), {Make("/d", {Real('d', -3.25)})}},
        {"strings at each padding",
         Msg("/s", ",ssssS").Str("").Str("abc").Str("abcd").Str("abcde").Str("sym"),
         {Make("/s", {Text('s', ""), Text('s', "abc"), Text('s', "abcd"), Text('s', "abcde"), Text('S', "sym")})}},
        {"blobs at each padding",
         Msg("/b", ",bbbb").Blob("").Blob("x").Blob(std::string("\0\1\2\3", 4)).Blob("hello"),
         {Make("/b", {Text('b', ""), Text('b', "x"), Text('b', std::string("\0\1\2\3", 4)), Text('b', "hello")})}},
        {"tags without data", Msg("/t", ",TFNI"), {Make("/t", {Tag('T'), Tag('F'), Tag('N'), Tag('I')})}},
        {"nested arrays",
         Msg("/a", ",[i[]s]").U32(7).Str("x"),
         {Make("/a", {Tag('['), Int('i', 7), Tag('['), Tag(']'), Text('s', "x"), Tag(']')})}},
        {"subscribe", Msg("/quorvel/subscribe", ",i").U32(60), {Make("/quorvel/subscribe", {Int('i', 60)})}},
        {"empty bundle", Bundle(5), {}},
        {"bundle keeps order and gives its time tag",
         Bundle(0x1234567800000000ull, {Msg("/one"), Msg("/two", ",i").U32(2)}),
         {Make("/one", {}, 0x1234567800000000ull), Make("/two", {Int('i', 2)}, 0x1234567800000000ull)}},
        {"immediate bundle", Bundle(kImmediately, {Msg("/x")}), {Make("/x")}},
        {"time tag zero is not immediate", Bundle(0, {Msg("/x")}), {Make("/x", {}, 0)}},
        {"later inner tag wins",
         Bundle(kImmediately, {Bundle(500, {Msg("/in")}), Msg("/out")}),
         {Make("/in", {}, 500), Make("/out")}},
        {"later outer tag wins",
         Bundle(900, {Bundle(500, {Msg("/in")}), Msg("/out")}),
         {Make("/in", {}, 900), Make("/out", {}, 900)}},
        {"immediate inner bundle takes the outer tag",
         Bundle(500, {Bundle(kImmediately, {Msg("/in")})}),
         {Make("/in", {}, 500)}},
        {"immediate is earlier even than zero", Bundle(0, {Bundle(kImmediately, {Msg("/in")})}), {Make("/in", {}, 0)}},
        {"deepest allowed nesting", Nested(kMaxBundleDepth, Msg("/deep")), {Make("/deep", {}, 100 + kMaxBundleDepth)}},
    };
    Bytes many = Bundle(7);
    std::vector<Message> manyExpected;
    for (std::size_t i = 0; i < kMaxMessagesPerPacket; ++i) {
        // The index as argument makes a lost, repeated or misplaced message visible. Each call
        // also records a cut, so the truncation test expects the bundle to be accepted after each
        // of its messages.
        many.Element(Msg("/m", ",i").U32(std::uint32_t(i)));
        manyExpected.push_back(Make("/m", {Int('i', std::int64_t(i))}, 7));
    }
    cases.push_back({"most messages allowed", many, manyExpected});
    // A blob filling the packet to its largest size.
    const std::string fill(kMaxPacketSize - 12, 'z');
    // The 12 bytes are "/z" padded to 4, ",b" padded to 4 and the blob's size field. The packet
    // comes out at exactly kMaxPacketSize as long as that is a multiple of 4; otherwise the blob's
    // padding would push it over.
    cases.push_back({"largest packet", Msg("/z", ",b").Blob(fill), {Make("/z", {Text('b', fill)})}});
    return cases;
}

TEST(OscParse, ValidPackets) {
    for (const ValidCase& c : ValidCases()) {
        std::vector<Message> out;
        EXPECT_TRUE(Parse(c.packet.data, out)) << c.name;
        EXPECT_EQ(Describe(out), Describe(c.expected)) << c.name;
    }
}

// Cut anywhere but at a boundary where a shorter packet is whole, a packet is refused.
TEST(OscParse, TruncatedPacketsAreRefused) {
    for (const ValidCase& c : ValidCases()) {
        const std::vector<std::uint8_t>& full = c.packet.data;
        // Each length is copied and parsed anew, so the time grows with the square of the packet
        // size and a larger kMaxPacketSize makes this loop much slower. The full length is left
        // out, as ValidPackets covers it.
        for (std::size_t n = 0; n < full.size(); ++n) {
            std::vector<std::uint8_t> cut(full.begin(), full.begin() + std::ptrdiff_t(n));
            std::vector<Message> out;
            // For "/i" with ",ii" and two integers the packet has 16 bytes, and of the lengths 0
            // to 15 only 4, the end of the address, is whole. Length 0 is the empty packet, which
            // must be refused.
            const bool whole = std::find(c.packet.cuts.begin(), c.packet.cuts.end(), n) != c.packet.cuts.end();
            EXPECT_EQ(Parse(cut, out), whole) << c.name << " cut at " << n;
        }
    }
}

TEST(OscParse, MalformedPacketsAreRefused) {
    Bytes tooMany = Bundle(7);
    // The <= adds one message more than the limit.
    for (std::size_t i = 0; i <= kMaxMessagesPerPacket; ++i) tooMany.Element(Msg("/m"));
    // Too many in all, though no one bundle holds too many.
    Bytes half = Bundle(7);
    // Each half holds kMaxMessagesPerPacket / 2 + 1 messages, so two of them exceed the limit
    // whether it is even or odd.
    for (std::size_t i = 0; i <= kMaxMessagesPerPacket / 2; ++i) half.Element(Msg("/m"));
    // Each case should break one rule. A blob size of 0xFFFFFFFF, rounded up to a multiple of 4 in
    // 32 bits, would wrap to 0 and seem to fit. The blob of 9 has 8 bytes left, and the one of 5
    // has 4. The element of size 8 covers "/a" and ",i" but not the integer behind them. The last
    // blob makes a packet of 12 + kMaxPacketSize - 8 bytes, 4 over the limit.
    const struct {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"address without '/'", Msg("quorvel")},
        {"empty address", Msg("")},
        {"address unterminated", Bytes().Raw("/abc")},
        {"address padding not zero", Bytes().Raw(std::string("/a\0x", 4))},
        {"not a type tag string after the address", Msg("/a").Str("i").U32(1)},
        {"data without a type tag string", Msg("/a").U32(1)},
        {"type tag string unterminated", Msg("/a").Raw(",iii")},
        {"type tag padding not zero", Msg("/a").Raw(std::string(",i\0\1", 4)).U32(1)},
        {"unknown type", Msg("/a", ",x").U32(1)},
        {"zero inside the type tag string", Msg("/a").Raw(std::string(",\0i\0", 4)).U32(1)},
        {"missing int", Msg("/a", ",ii").U32(1)},
        {"missing int64", Msg("/a", ",h").U32(1)},
        {"trailing bytes", Msg("/a", ",i").U32(1).U32(2)},
        {"trailing bytes without arguments", Msg("/a", ",").U32(0)},
        {"string argument unterminated", Msg("/a", ",s").Raw("abcd")},
        {"string argument padding not zero", Msg("/a", ",s").Raw(std::string("ab\0z", 4))},
        {"blob size negative", Msg("/a", ",b").U32(0xFFFFFFFF).U32(0)},
        {"blob size most negative", Msg("/a", ",b").U32(0x80000000).U32(0)},
        {"blob larger than the packet", Msg("/a", ",b").U32(9).U32(0).U32(0)},
        {"blob padding missing", Msg("/a", ",b").U32(5).U32(0)},
        {"blob padding not zero", Msg("/a", ",b").U32(1).Raw(std::string("x\0\0y", 4))},
        {"array left open", Msg("/a", ",[i").U32(1)},
        {"array closed twice", Msg("/a", ",[]]")},
        {"array closed before it opens", Msg("/a", ",][")},
        {"not a bundle marker", Bytes().Str("#bundlX").U64(1)},
        {"short bundle marker", Bytes().Str("#bun").U64(1)},
        {"bundle without a time tag", Bytes().Str("#bundle")},
        {"neither message nor bundle", Bytes().Str("xyz")},
        {"element size zero", Bundle(1).U32(0)},
        {"element size not a multiple of 4", Bundle(1).U32(6).Str("/abcd")},
        {"element larger than the rest", Bundle(1).U32(12).Str("/abc")},
        {"element size negative", Bundle(1).U32(0xFFFFFFF0).Str("/abc")},
        {"element that is neither", Bundle(1, {Bytes().Str("abc")})},
        {"element cuts its message short", Bundle(1).U32(8).Str("/a").Str(",i").U32(1)},
        {"element with bytes after its message", Bundle(1, {Msg("/a", ",").U32(0)})},
        {"element with a bad bundle inside", Bundle(1, {Bundle(2).U32(0)})},
        {"bad element after good ones", Bundle(1, {Msg("/a"), Msg("/b")}).U32(4).U32(0)},
        {"nested too deep", Nested(kMaxBundleDepth + 1, Msg("/deep"))},
        {"too many messages", tooMany},
        {"too many messages across bundles", Bundle(1, {half, half})},
        {"size not a multiple of 4", Msg("/a", ",").Raw("xy")},
        {"larger than the largest packet", Msg("/z", ",b").Blob(std::string(kMaxPacketSize - 8, 'z'))},
    };
    for (const auto& c : cases) {
        std::vector<Message> out;
        EXPECT_FALSE(Parse(c.packet.data, out)) << c.name;
    }
    std::vector<Message> out(1);
    // The size is a multiple of 4 and not zero, so it gives no reason for a refusal and the null
    // pointer has to be the reason.
    EXPECT_FALSE(qv::osc::ParsePacket(nullptr, 8, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(Parse({}, out)) << "empty packet";
}

// Every message the reader returns, the writer writes back to the same bytes.
TEST(OscEncode, WritesWhatWasReadAndReadsBackWhatWasWritten) {
    for (const ValidCase& c : ValidCases()) {
        // Messages from a bundle are written one at a time as packets of their own; the empty
        // bundle contributes none.
        for (const Message& m : c.expected) {
            // If the writer appended to the old text, the packet would start with 's' and the
            // reader would refuse it.
            std::string packet = "stale";
            ASSERT_TRUE(qv::osc::EncodeMessage(m, packet)) << c.name;
            std::vector<Message> back;
            ASSERT_TRUE(Parse(std::vector<std::uint8_t>(packet.begin(), packet.end()), back)) << c.name;
            ASSERT_EQ(back.size(), 1u);
            Message expected = m;
            expected.timeTag = kImmediately;  // the writer does not carry it
            EXPECT_EQ(Describe(back[0]), Describe(expected)) << c.name;
            // Single messages with a type tag string come out byte for byte.
            if (c.packet.data.size() > 0 && c.packet.data[0] == '/' && !c.packet.cuts.empty()) {
                // Bundles start with '#' and are passed over. So is a message without a type tag
                // string, which has no cuts: it reads as the same Message as one with ",", and the
                // writer can reproduce only one of the two.
                EXPECT_EQ(packet, std::string(c.packet.data.begin(), c.packet.data.end())) << c.name;
            }
        }
    }
    // Values at the ends of their ranges.
    const Message extremes = Make(
        "/x", {Int('i', std::numeric_limits<std::int32_t>::min()), Int('c', std::numeric_limits<std::int32_t>::max()),
               Int('r', 0xFFFFFFFF), Int('m', 0), Int('h', std::numeric_limits<std::int64_t>::max()), Int('t', -1),
               Real('d', std::numeric_limits<double>::denorm_min()), Real('f', -std::numeric_limits<float>::infinity()),
               Text('s', std::string(255, '\xff'))});
    // The 't' value of -1 is the time tag with all bits set, seen as signed. The smallest double
    // is tested as 'd' only, since it would become 0 in a float, while infinity survives the
    // narrowing. The 255 characters leave room for just one zero before 256.
    std::string packet;
    ASSERT_TRUE(qv::osc::EncodeMessage(extremes, packet));
    std::vector<Message> back;
    ASSERT_TRUE(Parse(std::vector<std::uint8_t>(packet.begin(), packet.end()), back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(Describe(back[0]), Describe(extremes));
}

TEST(OscEncode, RefusesWhatCannotBeWrittenFaithfully) {
    // 'i' and 'c' take the signed 32-bit range, so 2^31 and -2^31 - 1 are each one step outside
    // it; 'r' and 'm' take 0 to 2^32 - 1, so -1 and 2^32 are. A zero byte inside a string would
    // end it early for a reader. "][" has as many closings as openings, so counting them is not
    // enough: the depth must not fall below zero on the way.
    const struct {
        const char* name;
        Message message;
    } cases[] = {
        {"empty address", Make("")},
        {"address without '/'", Make("quorvel/state")},
        {"address with a zero byte", Make(std::string("/a\0b", 4))},
        {"string with a zero byte", Make("/a", {Text('s', std::string("a\0", 2))})},
        {"symbol with a zero byte", Make("/a", {Text('S', std::string("\0", 1))})},
        {"unknown type", Make("/a", {Int('x', 1)})},
        {"no type", Make("/a", {Argument{}})},
        {"array left open", Make("/a", {Tag('['), Tag('['), Tag(']')})},
        {"array closed before it opens", Make("/a", {Tag(']'), Tag('[')})},
        {"int32 too large", Make("/a", {Int('i', std::int64_t{1} << 31)})},
        {"char too small", Make("/a", {Int('c', -(std::int64_t{1} << 31) - 1)})},
        {"rgba negative", Make("/a", {Int('r', -1)})},
        {"midi too large", Make("/a", {Int('m', std::int64_t{1} << 32)})},
    };
    for (const auto& c : cases) {
        // The text is there so that an empty packet afterwards shows it was cleared by the
        // refusal.
        std::string packet = "stale";
        EXPECT_FALSE(qv::osc::EncodeMessage(c.message, packet)) << c.name;
        EXPECT_TRUE(packet.empty()) << c.name;
    }
}

TEST(OscPattern, Matches) {
    // The whole address must match, and wildcards, negated sets and choices do not take a '/'. In
    // brackets a '-' at either end is literal and a reversed range holds nothing; in brackets and
    // braces '*' and '?' are literal. An unclosed '[' or '{' matches nothing, not even itself,
    // while a stray closing one stands for itself. "/{a,ab}c" on "/abc" needs the second choice
    // although the first one fits the next character.
    const struct {
        const char* pattern;
        const char* address;
        bool matches;
    } cases[] = {
        {"/quorvel/state", "/quorvel/state", true},
        {"/quorvel/state", "/quorvel/stat", false},
        {"/quorvel/state", "/quorvel/state/", false},
        {"/quorvel/state", "/quorvel/States", false},
        {"", "", true},
        {"/a?c", "/abc", true},
        {"/a?c", "/ac", false},
        {"/a?c", "/a/c", false},
        {"/quorvel/*", "/quorvel/state", true},
        {"/quorvel/*", "/quorvel/", true},
        {"/quorvel/*", "/quorvel", false},
        {"/quorvel/*", "/quorvel/a/b", false},
        {"/*/state", "/quorvel/state", true},
        {"/*", "/", true},
        {"*", "", true},
        {"/q*l/s*e", "/quorvel/state", true},
        {"/q*l/s*e", "/quorvel/stat", false},
        {"/*a", "/banana", true},
        {"/**?", "/x", true},
        {"/[abc]", "/b", true},
        {"/[abc]", "/d", false},
        {"/[abc]", "/", false},
        {"/[a-c]x", "/bx", true},
        {"/[a-c]x", "/dx", false},
        {"/[!a-c]", "/d", true},
        {"/[!a-c]", "/b", false},
        {"/a[!a-c]b", "/a/b", false},
        {"/a[/]b", "/a/b", false},
        {"/[-a]", "/-", true},
        {"/[a-]", "/-", true},
        {"/[a-]", "/b", false},
        {"/[!-]", "/-", false},
        {"/[z-a]", "/m", false},
        {"/[*?]", "/?", true},
        {"/[*?]", "/x", false},
        {"/quorvel/{state,power-up}", "/quorvel/power-up", true},
        {"/quorvel/{state,power-up}", "/quorvel/state", true},
        {"/quorvel/{state,power-up}", "/quorvel/stat", false},
        {"/{a,ab}c", "/abc", true},
        {"/x{,y}", "/x", true},
        {"/{*,?}", "/*", true},
        {"/{*,?}", "/x", false},
        {"/{a/b,c}", "/a/b", false},
        {"/{a/b,c}", "/c", true},
        {"/[abc", "/[abc", false},
        {"/[abc", "/a", false},
        {"/{a,b", "/{a,b", false},
        {"/{a,b", "/a", false},
        {"/a]", "/a]", true},
        {"/a}", "/a}", true},
        {"/a!", "/a!", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::osc::PatternMatches(c.pattern, c.address), c.matches) << c.pattern << " vs " << c.address;
    }
}

// Patterns on which a matcher that backtracks would try more ways than it
// could in a lifetime; the answers come from counting.
TEST(OscPattern, PathologicalPatternsFinish) {
    std::string stars = "/";
    // The 60 pairs need 60 of the 200 letters, which can be picked in a vast number of ways. A
    // final "*" takes up the rest and matches; a final "*b" cannot, as the address has no b.
    for (int i = 0; i < 60; ++i) stars += "*a";
    const std::string as = "/" + std::string(200, 'a');
    EXPECT_FALSE(qv::osc::PatternMatches(stars + "*b", as));
    EXPECT_TRUE(qv::osc::PatternMatches(stars + "*", as));

    std::string choices = "/";
    // Each of the 80 choices takes one or two letters, so together they cover any length from 80
    // to 160. 120 is reached when 40 of them take two, and the "b" then finds nothing left.
    for (int i = 0; i < 80; ++i) choices += "{a,aa}";
    EXPECT_FALSE(qv::osc::PatternMatches(choices + "b", "/" + std::string(120, 'a')));
    EXPECT_TRUE(qv::osc::PatternMatches(choices, "/" + std::string(120, 'a')));

    std::string any = "/";
    // Each pair takes at least one character, so 60 of them need 60: an address part of 59 is too
    // short, and with 61 one star takes the extra character.
    for (int i = 0; i < 60; ++i) any += "*?";
    EXPECT_FALSE(qv::osc::PatternMatches(any, "/" + std::string(59, 'x')));
    EXPECT_TRUE(qv::osc::PatternMatches(any, "/" + std::string(61, 'x')));

    // As long as a packet can hold, against a long address.
    std::string longest;
    while (longest.size() < kMaxPacketSize) longest += "*a";
    // Each "*a" uses up at least one letter, so this match holds only while there are no more than
    // 10000 pairs, that is while kMaxPacketSize is at most 20000. A larger limit needs a longer
    // address here.
    EXPECT_TRUE(qv::osc::PatternMatches(longest, std::string(10000, 'a')));
    EXPECT_FALSE(qv::osc::PatternMatches(longest, std::string(10000, 'a') + "/"));
    EXPECT_FALSE(qv::osc::PatternMatches(longest + "b", std::string(10000, 'a')));
}

TEST(OscTimeTag, Conversions) {
    // The upper 32 bits of a tag are seconds since 1900 and the lower 32 a fraction of a second;
    // 2208988800 is the number of seconds from 1900 to 1970.
    constexpr std::uint64_t kEpoch = 2208988800ull << 32;
    const struct {
        std::int64_t micros;
        std::uint64_t tag;
    } exact[] = {
        {0, kEpoch},
        {1500000, kEpoch + (1ull << 32) + 0x80000000u},
        {-500000, kEpoch - 0x80000000u},
        {-2208988800000000, 0},
    };
    // These values are whole or half seconds, which both units hold exactly, so both directions
    // can be checked for equality. Half a second before 1970 has to borrow from the seconds: its
    // tag is second 2208988799 with fraction 0x80000000.
    for (const auto& c : exact) {
        EXPECT_EQ(qv::osc::TimeTagFromUnixMicros(c.micros), c.tag) << c.micros;
        EXPECT_EQ(qv::osc::UnixMicrosFromTimeTag(c.tag), c.micros) << c.micros;
    }
    // The immediate tag names no moment, so it gives 0 and not a time in 1900, as tag 0 does
    // above.
    EXPECT_EQ(qv::osc::UnixMicrosFromTimeTag(kImmediately), 0);

    // Microseconds come back exactly; time tags within a microsecond.
    for (std::int64_t us : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{999999}, std::int64_t{1700000000123457},
                            std::int64_t{2085978495999999}, std::int64_t{-2208988799999999}}) {
        // A microsecond is about 4294.97 fraction units. One microsecond rounded down to 4294
        // units and then rounded down again on the way back would give 0, so the two conversions
        // cannot both round down.
        EXPECT_EQ(qv::osc::UnixMicrosFromTimeTag(qv::osc::TimeTagFromUnixMicros(us)), us) << us;
    }
    for (std::uint64_t tag : {kEpoch + 1ull, kEpoch + 0xFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xE6A5F3C0DEADBEEFull}) {
        const std::uint64_t back = qv::osc::TimeTagFromUnixMicros(qv::osc::UnixMicrosFromTimeTag(tag));
        // The smaller is taken from the larger because the type is unsigned and a negative
        // difference would wrap to a huge one. Working on the whole tag also allows for a rounding
        // that carries into the seconds, as near kEpoch + 0xFFFFFFFF.
        const std::uint64_t diff = back > tag ? back - tag : tag - back;
        EXPECT_LE(diff, 4295u) << std::hex << tag;  // 2^32 / 10^6: one microsecond
    }
    // Outside what 32 bits of seconds from 1900 hold: the nearest end.
    EXPECT_EQ(qv::osc::TimeTagFromUnixMicros(-2208988800000001), 0u);
    EXPECT_EQ(qv::osc::TimeTagFromUnixMicros(std::numeric_limits<std::int64_t>::min()), 0u);
    // 2085978496 + 2208988800 seconds is exactly 2^32, the first second that no longer fits; the
    // result must stay at the top and not wrap round to 0.
    EXPECT_EQ(qv::osc::TimeTagFromUnixMicros(2085978496000000), std::numeric_limits<std::uint64_t>::max());
    // Adding the offset from 1900 to this value would overflow a signed 64-bit integer, so it also
    // checks that the limit holds without relying on that sum.
    EXPECT_EQ(qv::osc::TimeTagFromUnixMicros(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
