// Open Sound Control packets: reading messages and bundles, writing messages,
// matching address patterns, converting time tags.
#include "osc_packet.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <limits>
#include <utility>

namespace qv::osc {
namespace {

// Reads the big-endian, 4-byte aligned fields of one message or bundle,
// never past the end of the bytes it was given.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

    bool AtEnd() const { return at_ == end_; }
    std::size_t Remaining() const { return static_cast<std::size_t>(end_ - at_); }
    std::uint8_t Peek() const { return *at_; }

    bool U32(std::uint32_t& value) {
        if (Remaining() < 4) return false;
        value = (std::uint32_t{at_[0]} << 24) | (std::uint32_t{at_[1]} << 16) | (std::uint32_t{at_[2]} << 8) |
                std::uint32_t{at_[3]};
        at_ += 4;
        return true;
    }

    bool U64(std::uint64_t& value) {
        std::uint32_t high = 0, low = 0;
        if (!U32(high) || !U32(low)) return false;
        value = (std::uint64_t{high} << 32) | low;
        return true;
    }

    // An OSC-string: its bytes, a zero, then zeros up to a multiple of 4.
    bool String(std::string_view& text) {
        const void* zero = std::memchr(at_, 0, Remaining());
        if (zero == nullptr) return false;
        const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - at_);
        const std::size_t total = (length / 4 + 1) * 4;
        if (total > Remaining()) return false;
        for (std::size_t i = length + 1; i < total; ++i) {
            if (at_[i] != 0) return false;
        }
        text = std::string_view(reinterpret_cast<const char*>(at_), length);
        at_ += total;
        return true;
    }

    // size bytes, then zeros up to a multiple of 4.
    bool Bytes(std::size_t size, const std::uint8_t*& bytes) {
        if (size > Remaining()) return false;
        const std::size_t total = size + (4 - size % 4) % 4;
        if (total > Remaining()) return false;
        for (std::size_t i = size; i < total; ++i) {
            if (at_[i] != 0) return false;
        }
        bytes = at_;
        at_ += total;
        return true;
    }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

using Messages = std::vector<Message>;

std::int64_t SignExtend32(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

bool ReadArgument(Reader& r, char type, Argument& arg) {
    arg.type = type;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    switch (type) {
    case 'i':
    case 'c':
        if (!r.U32(u32)) return false;
        arg.integer = SignExtend32(u32);
        return true;
    case 'r':
    case 'm':
        if (!r.U32(u32)) return false;
        arg.integer = u32;
        return true;
    case 'h':
    case 't':
        if (!r.U64(u64)) return false;
        arg.integer = static_cast<std::int64_t>(u64);
        return true;
    case 'f': {
        if (!r.U32(u32)) return false;
        float f = 0;
        std::memcpy(&f, &u32, sizeof f);
        arg.real = f;
        return true;
    }
    case 'd': {
        if (!r.U64(u64)) return false;
        double d = 0;
        std::memcpy(&d, &u64, sizeof d);
        arg.real = d;
        return true;
    }
    case 's':
    case 'S': {
        std::string_view text;
        if (!r.String(text)) return false;
        arg.bytes.assign(text);
        return true;
    }
    case 'b': {
        std::uint32_t size = 0;
        const std::uint8_t* bytes = nullptr;
        // The size is an int32: a negative one is refused like one too large.
        if (!r.U32(size) || size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
            !r.Bytes(size, bytes)) {
            return false;
        }
        arg.bytes.assign(reinterpret_cast<const char*>(bytes), size);
        return true;
    }
    case 'T':
    case 'F':
    case 'N':
    case 'I':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

bool ReadMessage(const std::uint8_t* data, std::size_t size, std::uint64_t timeTag, Messages& out) {
    Reader r(data, size);
    std::string_view address;
    if (!r.String(address) || address.empty() || address[0] != '/') return false;
    if (out.size() >= kMaxMessagesPerPacket) return false;
    Message message;
    message.address.assign(address);
    message.timeTag = timeTag;
    if (!r.AtEnd()) {
        std::string_view tags;
        if (r.Peek() != ',' || !r.String(tags)) return false;
        int depth = 0;
        for (char type : tags.substr(1)) {
            if (type == '[') ++depth;
            if (type == ']' && --depth < 0) return false;
            Argument arg;
            if (!ReadArgument(r, type, arg)) return false;
            message.arguments.push_back(std::move(arg));
        }
        if (depth != 0 || !r.AtEnd()) return false;
    }
    out.push_back(std::move(message));
    return true;
}

// The later of two time tags, where kImmediately is earlier than any other.
std::uint64_t Later(std::uint64_t outer, std::uint64_t inner) {
    if (inner == kImmediately) return outer;
    if (outer == kImmediately) return inner;
    return outer > inner ? outer : inner;
}

bool ReadElement(const std::uint8_t* data, std::size_t size, int depth, std::uint64_t timeTag, Messages& out);

bool ReadBundle(const std::uint8_t* data, std::size_t size, int depth, std::uint64_t outerTag, Messages& out) {
    if (depth > kMaxBundleDepth) return false;
    Reader r(data, size);
    std::string_view marker;
    std::uint64_t ownTag = 0;
    if (!r.String(marker) || marker != "#bundle" || !r.U64(ownTag)) return false;
    const std::uint64_t timeTag = Later(outerTag, ownTag);
    while (!r.AtEnd()) {
        std::uint32_t elementSize = 0;
        const std::uint8_t* element = nullptr;
        if (!r.U32(elementSize) || elementSize == 0 || elementSize % 4 != 0 || elementSize > r.Remaining() ||
            !r.Bytes(elementSize, element)) {
            return false;
        }
        if (!ReadElement(element, elementSize, depth + 1, timeTag, out)) return false;
    }
    return true;
}

// depth is the depth a bundle here would have.
bool ReadElement(const std::uint8_t* data, std::size_t size, int depth, std::uint64_t timeTag, Messages& out) {
    if (size > 0 && data[0] == '#') return ReadBundle(data, size, depth, timeTag, out);
    return ReadMessage(data, size, timeTag, out);
}

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void U32(std::uint32_t value) {
        const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                               static_cast<char>(value >> 8), static_cast<char>(value)};
        out_.append(bytes, 4);
    }
    void U64(std::uint64_t value) {
        U32(static_cast<std::uint32_t>(value >> 32));
        U32(static_cast<std::uint32_t>(value));
    }
    // Bytes, then zeros up to a multiple of 4; a string writes at least one.
    void Padded(std::string_view bytes, bool terminated) {
        out_.append(bytes);
        std::size_t pad = (4 - bytes.size() % 4) % 4;
        if (terminated && pad == 0) pad = 4;
        out_.append(pad, '\0');
    }

private:
    std::string& out_;
};

bool FitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}
bool FitsUint32(std::int64_t v) {
    return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max();
}
bool HasZero(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool WriteArgument(Writer& w, const Argument& arg) {
    switch (arg.type) {
    case 'i':
    case 'c':
        // Written as given or not at all: a value cut to 32 bits would be another value.
        if (!FitsInt32(arg.integer)) return false;
        w.U32(static_cast<std::uint32_t>(arg.integer));
        return true;
    case 'r':
    case 'm':
        if (!FitsUint32(arg.integer)) return false;
        w.U32(static_cast<std::uint32_t>(arg.integer));
        return true;
    case 'h':
    case 't':
        w.U64(static_cast<std::uint64_t>(arg.integer));
        return true;
    case 'f': {
        const float f = static_cast<float>(arg.real);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        w.U32(bits);
        return true;
    }
    case 'd': {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &arg.real, sizeof bits);
        w.U64(bits);
        return true;
    }
    case 's':
    case 'S':
        if (HasZero(arg.bytes)) return false;
        w.Padded(arg.bytes, true);
        return true;
    case 'b':
        if (arg.bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
        w.U32(static_cast<std::uint32_t>(arg.bytes.size()));
        w.Padded(arg.bytes, false);
        return true;
    case 'T':
    case 'F':
    case 'N':
    case 'I':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

// Pattern matching. A '/' in an address is matched only by a '/' written
// plainly in the pattern, so both are cut at their slashes and matched part
// by part; within a part no '/' is left to guard against.
struct Token {
    enum Kind { kLiteral, kAny, kStar, kSet, kChoice } kind = kLiteral;
    unsigned char literal = 0;
    std::bitset<256> set;                      // kSet: the characters it takes
    std::vector<std::string_view> choices;     // kChoice: its strings
    std::size_t minLength = 0, maxLength = 0;  // kChoice: its shortest and longest string
};

// Splits the pattern into tokens; its plain slashes become kLiteral '/'
// tokens, where the pattern is cut into parts. False for an unclosed '[' or '{'.
bool Tokenize(std::string_view pattern, std::vector<Token>& tokens) {
    for (std::size_t i = 0; i < pattern.size();) {
        Token t;
        const char c = pattern[i];
        if (c == '?') {
            t.kind = Token::kAny;
            ++i;
        } else if (c == '*') {
            t.kind = Token::kStar;
            ++i;
            // A run of stars takes what one star takes.
            if (!tokens.empty() && tokens.back().kind == Token::kStar) continue;
        } else if (c == '[') {
            const std::size_t close = pattern.find(']', i + 1);
            if (close == std::string_view::npos) return false;
            std::string_view body = pattern.substr(i + 1, close - i - 1);
            bool negate = false;
            if (!body.empty() && body[0] == '!') {
                negate = true;
                body.remove_prefix(1);
            }
            t.kind = Token::kSet;
            for (std::size_t k = 0; k < body.size();) {
                // A '-' first or last in the set stands for itself; a range
                // written high to low holds nothing.
                if (k + 2 < body.size() && body[k + 1] == '-') {
                    const auto low = static_cast<unsigned char>(body[k]);
                    const auto high = static_cast<unsigned char>(body[k + 2]);
                    for (unsigned v = low; v <= high; ++v) t.set.set(v);
                    k += 3;
                } else {
                    t.set.set(static_cast<unsigned char>(body[k]));
                    ++k;
                }
            }
            // (A negated set holds '/' too, but no part it is matched against does.)
            if (negate) t.set.flip();
            i = close + 1;
        } else if (c == '{') {
            const std::size_t close = pattern.find('}', i + 1);
            if (close == std::string_view::npos) return false;
            std::string_view body = pattern.substr(i + 1, close - i - 1);
            t.kind = Token::kChoice;
            t.minLength = std::numeric_limits<std::size_t>::max();
            for (std::size_t start = 0;;) {
                const std::size_t comma = std::min(body.find(',', start), body.size());
                const std::string_view choice = body.substr(start, comma - start);
                // A string with a '/' in it is kept but can never match within a part.
                t.choices.push_back(choice);
                t.minLength = std::min(t.minLength, choice.size());
                t.maxLength = std::max(t.maxLength, choice.size());
                if (comma == body.size()) break;
                start = comma + 1;
            }
            i = close + 1;
        } else {
            t.literal = static_cast<unsigned char>(c);
            ++i;
        }
        tokens.push_back(std::move(t));
    }
    return true;
}

bool IsSlash(const Token& t) {
    return t.kind == Token::kLiteral && t.literal == '/';
}

// For the tokens that take one character.
bool TakesOne(const Token& t, unsigned char c) {
    switch (t.kind) {
    case Token::kLiteral:
        return c == t.literal;
    case Token::kAny:
        return true;
    case Token::kSet:
        return t.set.test(c);
    default:
        return false;
    }
}

// One part of the pattern against one part of the address, neither holding a
// '/'. reach[j] says whether the tokens so far can end after j characters;
// each token moves it along once, so the work is tokens times characters
// (plus the choices' letters times characters).
bool MatchPart(const Token* tokens, std::size_t count, std::string_view text) {
    std::size_t minLength = 0;
    bool star = false;
    std::size_t maxLength = 0;
    for (std::size_t t = 0; t < count; ++t) {
        switch (tokens[t].kind) {
        case Token::kStar:
            star = true;
            break;
        case Token::kChoice:
            minLength += tokens[t].minLength;
            maxLength += tokens[t].maxLength;
            break;
        default:
            ++minLength;
            ++maxLength;
            break;
        }
    }
    if (text.size() < minLength || (!star && text.size() > maxLength)) return false;

    const std::size_t n = text.size();
    std::vector<unsigned char> reach(n + 1, 0), next(n + 1, 0);
    reach[0] = 1;
    std::size_t first = 0;  // the earliest position reached; nothing before it is
    for (std::size_t t = 0; t < count; ++t) {
        const Token& token = tokens[t];
        std::fill(next.begin() + std::ptrdiff_t(first), next.end(), 0);
        std::size_t nextFirst = n + 1;
        const auto mark = [&](std::size_t j) {
            next[j] = 1;
            nextFirst = std::min(nextFirst, j);
        };
        if (token.kind == Token::kStar) {
            // With no '/' in the part, a star goes on from the first place reached to the end.
            std::fill(next.begin() + std::ptrdiff_t(first), next.end(), 1);
            nextFirst = first;
        } else if (token.kind == Token::kChoice) {
            for (std::size_t j = first; j <= n; ++j) {
                if (!reach[j]) continue;
                for (std::string_view choice : token.choices) {
                    if (choice.size() <= n - j && text.substr(j, choice.size()) == choice) mark(j + choice.size());
                }
            }
        } else {
            for (std::size_t j = first; j < n; ++j) {
                if (reach[j] && TakesOne(token, static_cast<unsigned char>(text[j]))) mark(j + 1);
            }
        }
        if (nextFirst > n) return false;
        reach.swap(next);
        first = nextFirst;
    }
    return reach[n] != 0;
}

}  // namespace

bool ParsePacket(const std::uint8_t* data, std::size_t size, std::vector<Message>& messages) {
    messages.clear();
    if (data == nullptr || size == 0 || size > kMaxPacketSize || size % 4 != 0) return false;
    // Read aside, so a packet refused half way leaves nothing behind.
    std::vector<Message> read;
    if (!ReadElement(data, size, 1, kImmediately, read)) return false;
    messages = std::move(read);
    return true;
}

bool EncodeMessage(const Message& message, std::string& packet) {
    packet.clear();
    if (message.address.empty() || message.address[0] != '/' || HasZero(message.address)) return false;
    std::string out;
    Writer w(out);
    w.Padded(message.address, true);
    std::string tags = ",";
    int depth = 0;
    for (const Argument& arg : message.arguments) {
        if (arg.type == '[') ++depth;
        // An array left open or closed twice could not be read back.
        if (arg.type == ']' && --depth < 0) return false;
        tags.push_back(arg.type);
    }
    if (depth != 0) return false;
    w.Padded(tags, true);
    for (const Argument& arg : message.arguments) {
        if (!WriteArgument(w, arg)) return false;
    }
    packet = std::move(out);
    return true;
}

bool PatternMatches(std::string_view pattern, std::string_view address) {
    std::vector<Token> tokens;
    if (!Tokenize(pattern, tokens)) return false;
    std::size_t t = 0, a = 0;
    for (;;) {
        std::size_t tEnd = t;
        while (tEnd < tokens.size() && !IsSlash(tokens[tEnd])) ++tEnd;
        const std::size_t aEnd = std::min(address.find('/', a), address.size());
        if (!MatchPart(tokens.data() + t, tEnd - t, address.substr(a, aEnd - a))) return false;
        const bool patternDone = tEnd == tokens.size();
        const bool addressDone = aEnd == address.size();
        if (patternDone || addressDone) return patternDone && addressDone;
        t = tEnd + 1;
        a = aEnd + 1;
    }
}

namespace {
constexpr std::int64_t kUnixEpochInNtpSeconds = 2208988800;
constexpr std::int64_t kMicrosPerSecond = 1000000;
}  // namespace

std::uint64_t TimeTagFromUnixMicros(std::int64_t microsSinceEpoch) {
    std::int64_t seconds = microsSinceEpoch / kMicrosPerSecond;
    std::int64_t micros = microsSinceEpoch % kMicrosPerSecond;
    if (micros < 0) {
        micros += kMicrosPerSecond;
        --seconds;
    }
    // Before 1900 or past the last second the 32 bits hold, the nearest end.
    if (seconds < -kUnixEpochInNtpSeconds) return 0;
    const std::int64_t ntpSeconds = seconds + kUnixEpochInNtpSeconds;
    if (ntpSeconds > std::int64_t{0xFFFFFFFF}) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t fraction =
        ((static_cast<std::uint64_t>(micros) << 32) + kMicrosPerSecond / 2) / kMicrosPerSecond;
    return (static_cast<std::uint64_t>(ntpSeconds) << 32) | fraction;
}

std::int64_t UnixMicrosFromTimeTag(std::uint64_t timeTag) {
    if (timeTag == kImmediately) return 0;
    const auto seconds = static_cast<std::int64_t>(timeTag >> 32);
    const std::uint64_t fraction = timeTag & 0xFFFFFFFFu;
    const auto micros = static_cast<std::int64_t>((fraction * kMicrosPerSecond + (std::uint64_t{1} << 31)) >> 32);
    return (seconds - kUnixEpochInNtpSeconds) * kMicrosPerSecond + micros;
}

}  // namespace qv::osc
