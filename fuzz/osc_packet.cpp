// OSC packets from raw bytes: what the reader takes stays within its limits
// and, written back, reads back the same; and the pattern matcher on the
// input cut into a pattern and an address, checked against a plain
// backtracking matcher wherever that one is quick enough to run.
#include "check.h"
#include "osc_packet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::osc::Argument;
using qv::osc::Message;

bool SameArgument(const Argument& a, const Argument& b) {
    // Reals by their bits: a NaN read back is the same NaN.
    return a.type == b.type && a.integer == b.integer && std::memcmp(&a.real, &b.real, sizeof a.real) == 0 &&
           a.bytes == b.bytes;
}

bool SameMessage(const Message& a, const Message& b) {
    if (a.address != b.address || a.arguments.size() != b.arguments.size()) return false;
    for (std::size_t i = 0; i < a.arguments.size(); ++i) {
        if (!SameArgument(a.arguments[i], b.arguments[i])) return false;
    }
    return true;
}

void CheckPacket(const std::uint8_t* data, std::size_t size) {
    std::vector<Message> messages;
    if (!qv::osc::ParsePacket(data, size, messages)) {
        QV_CHECK(messages.empty());
        return;
    }
    QV_CHECK(size > 0 && size <= qv::osc::kMaxPacketSize && size % 4 == 0);
    QV_CHECK(messages.size() <= qv::osc::kMaxMessagesPerPacket);
    for (const Message& m : messages) {
        QV_CHECK(!m.address.empty() && m.address[0] == '/');
        std::string packet;
        QV_CHECK(qv::osc::EncodeMessage(m, packet));
        QV_CHECK(packet.size() % 4 == 0);
        // Written back, a message sent without a type tag string gains one,
        // which may take it past the largest packet; nothing else grows.
        if (packet.size() > qv::osc::kMaxPacketSize) {
            QV_CHECK(m.arguments.empty());
            continue;
        }
        std::vector<Message> back;
        QV_CHECK(qv::osc::ParsePacket(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size(), back));
        QV_CHECK(back.size() == 1 && SameMessage(back[0], m) && back[0].timeTag == qv::osc::kImmediately);
    }
}

// Address pattern matching the obvious way, trying every choice in turn.
// Exponential in the stars, so run only on patterns with few of them.
bool Naive(std::string_view p, std::string_view a) {
    if (p.empty()) return a.empty();
    const char c = p[0];
    if (c == '*') {
        for (std::size_t k = 0; k <= a.size(); ++k) {
            if (Naive(p.substr(1), a.substr(k))) return true;
            if (k < a.size() && a[k] == '/') break;
        }
        return false;
    }
    if (c == '?') return !a.empty() && a[0] != '/' && Naive(p.substr(1), a.substr(1));
    if (c == '[') {
        const std::size_t close = p.find(']');
        if (close == std::string_view::npos || a.empty() || a[0] == '/') return false;
        std::string_view set = p.substr(1, close - 1);
        const bool negate = !set.empty() && set[0] == '!';
        if (negate) set.remove_prefix(1);
        bool in = false;
        for (std::size_t k = 0; k < set.size();) {
            if (k + 2 < set.size() && set[k + 1] == '-') {
                in = in || (static_cast<unsigned char>(set[k]) <= static_cast<unsigned char>(a[0]) &&
                            static_cast<unsigned char>(a[0]) <= static_cast<unsigned char>(set[k + 2]));
                k += 3;
            } else {
                in = in || set[k] == a[0];
                ++k;
            }
        }
        return in != negate && Naive(p.substr(close + 1), a.substr(1));
    }
    if (c == '{') {
        const std::size_t close = p.find('}');
        if (close == std::string_view::npos) return false;
        const std::string_view body = p.substr(1, close - 1);
        for (std::size_t start = 0;;) {
            std::size_t comma = body.find(',', start);
            if (comma == std::string_view::npos) comma = body.size();
            const std::string_view choice = body.substr(start, comma - start);
            if (choice.find('/') == std::string_view::npos && a.substr(0, choice.size()) == choice &&
                Naive(p.substr(close + 1), a.substr(choice.size()))) {
                return true;
            }
            if (comma == body.size()) return false;
            start = comma + 1;
        }
    }
    return !a.empty() && a[0] == c && Naive(p.substr(1), a.substr(1));
}

void CheckPattern(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    // The first byte says where the pattern ends and the address begins.
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = rest.empty() ? 0 : data[0] % (rest.size() + 1);
    const std::string_view pattern = rest.substr(0, split);
    const std::string_view address = rest.substr(split);
    const bool matches = qv::osc::PatternMatches(pattern, address);
    (void)qv::osc::PatternMatches(address, pattern);

    std::size_t stars = 0, braces = 0, commas = 0;
    for (char c : pattern) {
        stars += c == '*';
        braces += c == '{';
        commas += c == ',';
    }
    if (pattern.size() <= 48 && address.size() <= 48 && stars <= 3 && braces <= 4 && commas <= 8) {
        QV_CHECK(matches == Naive(pattern, address));
    }
    // Without wildcards a pattern is the address it names.
    if (pattern.find_first_of("?*[{") == std::string_view::npos) {
        QV_CHECK(qv::osc::PatternMatches(pattern, pattern));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckPacket(data, size);
    CheckPattern(data, size);
    return 0;
}
