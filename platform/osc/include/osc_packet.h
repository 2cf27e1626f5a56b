// Open Sound Control packets as one UDP datagram carries them: messages and
// bundles read whole or not at all, replies written, address patterns
// matched, time tags converted. No sockets and no Qt here.
#ifndef QV_OSC_PACKET_H
#define QV_OSC_PACKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::osc {

// Larger packets are refused unread: every packet the console takes is small.
constexpr std::size_t kMaxPacketSize = 8192;
// Bundles nest at most this deep; a deeper packet is refused.
constexpr int kMaxBundleDepth = 8;
// At most this many messages are taken from one packet; a packet with more is refused.
constexpr std::size_t kMaxMessagesPerPacket = 64;
// The time tag that means "now" (and where there is no bundle).
constexpr std::uint64_t kImmediately = 1;

struct Argument {
    // The type tag: i f h d t s S b c r m T F N I, or [ and ] around an array.
    char type = 0;
    std::int64_t integer = 0;  // i, h, c, r (as unsigned 32 bits), m (its 4 bytes, big-endian), t
    double real = 0;           // f, d
    std::string bytes;         // s, S (without the terminator), b (the blob's bytes)
};

struct Message {
    std::string address;  // the address pattern, as sent
    std::vector<Argument> arguments;
    // When it is due: the latest time tag of the bundles it sits in, or
    // kImmediately outside any bundle.
    std::uint64_t timeTag = kImmediately;
};

// Reads one packet into its messages, in the order they stand, replacing
// what `messages` held. A message without a type tag string (as early
// senders write them) has no arguments. Returns false, leaving `messages`
// empty, for a packet that is malformed anywhere (a size not a multiple of
// 4, padding that is not zero, bytes left over, an unknown type tag, an
// unbalanced array), truncated, empty, larger than kMaxPacketSize, nested
// deeper than kMaxBundleDepth (a bundle alone is at depth 1) or holding more
// than kMaxMessagesPerPacket messages. Reals are kept as sent, NaN included.
bool ParsePacket(const std::uint8_t* data, std::size_t size, std::vector<Message>& messages);

// The bytes of one message (its time tag is not written), replacing what
// `packet` held; ParsePacket reads them back to the same message as long as
// they fit in kMaxPacketSize, which the writer does not check. Arguments
// of the types i f h d t s S b c r m T F N I [ ] are written, f as the
// nearest float. False, with `packet` left empty, for any other type, for an
// address that does not start with '/', for a string or address with a zero
// byte in it, for [ and ] that do not pair up, for an i or c outside 32
// signed bits, an r or m outside 32 unsigned bits, or a blob of 2 GiB or
// more: what it wrote would not read back as the message.
bool EncodeMessage(const Message& message, std::string& packet);

// Whether an address pattern matches an address, with OSC's wildcards:
// ? one character, * any run of characters, [abc] [a-z] [!abc] one of (or
// none of) a set, {one,two} one of the strings. None of them matches '/'.
// In a set a '-' first or last stands for itself, and a range written high
// to low holds nothing. A malformed pattern (an unclosed [ or {) matches
// nothing; a ] or } with nothing to close is an ordinary character. The
// work is bounded by the product of the two lengths, whatever the pattern.
bool PatternMatches(std::string_view pattern, std::string_view address);

// Time tags: seconds since 1900 in the high 32 bits, their fraction in the low.
// A time before 1900 gives 0, one past what 32 bits of seconds hold (early
// 2036) the largest time tag.
std::uint64_t TimeTagFromUnixMicros(std::int64_t microsSinceEpoch);
// Microseconds since 1970 of a time tag; kImmediately gives 0.
std::int64_t UnixMicrosFromTimeTag(std::uint64_t timeTag);

}  // namespace qv::osc

#endif
