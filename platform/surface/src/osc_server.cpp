// The OSC surface. Datagrams are read whole on the GUI thread; each message
// is queued and run on its own from the event loop, in the order it came or
// at its bundle's time, so a press that opens a modal box never has another
// message run inside its handler: one that comes while the box is open finds
// the buttons unpressable, as a click would.
#include "osc_server.h"

#include "actions.h"
#include "environment.h"
#include "osc_packet.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::surface {
namespace {

// Messages waiting to run, now or later; a packet that would go beyond is dropped whole.
constexpr std::size_t kMaxWaiting = 512;
// A bundle further ahead than this is dropped.
constexpr std::int64_t kMaxAheadUs = 24LL * 3600 * 1000000;
// Datagrams read in one go before the event loop runs again.
constexpr int kReadBurst = 64;
constexpr std::size_t kMaxSubscribers = 16;
constexpr double kMaxSubscriptionSeconds = 3600;

std::int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Where a packet came from, on which of the console's sockets: where its answer goes.
struct Peer {
    int socket = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    bool operator==(const Peer& other) const {
        return socket == other.socket && length == other.length && std::memcmp(&address, &other.address, length) == 0;
    }
};

// A numeric IPv4 or IPv6 address and a port; false for anything else.
bool SocketAddress(const char* text, quint16 port, sockaddr_storage& address, socklen_t& length) {
    address = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        return true;
    }
    return false;
}

// Whether a command's arguments ask for a press: none, or one true or
// non-zero value. A false or zero value is a button's release, which many
// controllers send after the press; it does nothing, as does any other shape.
bool AsksForPress(const std::vector<osc::Argument>& arguments) {
    if (arguments.empty()) return true;
    if (arguments.size() != 1) return false;
    const osc::Argument& a = arguments.front();
    switch (a.type) {
    case 'T':
        return true;
    case 'i':
    case 'h':
        return a.integer != 0;
    case 'f':
    case 'd':
        return std::isfinite(a.real) && a.real != 0;
    default:
        return false;
    }
}

// A subscription's length in seconds, or false for any other shape.
bool SubscriptionSeconds(const std::vector<osc::Argument>& arguments, double& seconds) {
    if (arguments.size() != 1) return false;
    const osc::Argument& a = arguments.front();
    if (a.type == 'i' || a.type == 'h')
        seconds = static_cast<double>(a.integer);
    else if (a.type == 'f' || a.type == 'd')
        seconds = a.real;
    else
        return false;
    return !std::isnan(seconds);
}

class OscServer : public QObject {
public:
    OscServer(const Table& table, QObject* parent) : QObject(parent) {
        const std::string space = std::string("/") + table.space + "/";
        for (std::size_t i = 0; i < table.count; ++i) addresses_.push_back(space + table.actions[i].name);
        stateAddress_ = space + "state";
        subscribeAddress_ = space + "subscribe";
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] { Release(); });
    }

    ~OscServer() override {
        if (watch_ != 0) StopWatching(watch_);
        for (int socket : sockets_) ::close(socket);
    }

    // False, with the system's reason, when no socket can be bound there.
    bool Listen(const sockaddr_storage& address, socklen_t length, std::string& why) {
        const int socket = ::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            why = std::strerror(errno);
            if (socket >= 0) ::close(socket);
            return false;
        }
        sockets_.push_back(socket);
        // The notifier fires for as long as datagrams wait, so a burst left
        // for the next round of the event loop is read then.
        auto* notifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, socket] { Read(socket); });
        return true;
    }

private:
    struct Waiting {
        osc::Message message;
        Peer from;
    };
    struct Subscriber {
        Peer peer;
        std::int64_t untilUs;
    };

    void Read(int socket) {
        for (int n = 0; n < kReadBurst; ++n) {
            Peer from;
            from.socket = socket;
            from.length = sizeof from.address;
            // MSG_TRUNC: the datagram's whole size, even where it did not fit.
            const ssize_t size = ::recvfrom(socket, buffer_, sizeof buffer_, MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&from.address), &from.length);
            if (size < 0) {
                if (errno == EINTR) continue;
                return;  // none left (or an error the next datagram may not have)
            }
            if (static_cast<std::size_t>(size) > sizeof buffer_) continue;  // oversized: refused unread
            Take(reinterpret_cast<const std::uint8_t*>(buffer_), static_cast<std::size_t>(size), from);
        }
    }

    // A packet runs whole or not at all: it is dropped when its messages
    // would not all fit in the queue, or one of them is due too far ahead.
    void Take(const std::uint8_t* data, std::size_t size, const Peer& from) {
        std::vector<osc::Message> messages;
        if (!osc::ParsePacket(data, size, messages)) return;
        if (due_.size() + later_.size() + messages.size() > kMaxWaiting) return;
        const std::int64_t now = NowUs();
        std::vector<std::int64_t> due;
        for (const osc::Message& message : messages) {
            due.push_back(message.timeTag == osc::kImmediately ? 0 : osc::UnixMicrosFromTimeTag(message.timeTag));
            if (due.back() - now > kMaxAheadUs) return;
        }
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (due[i] <= now) {
                Queue({std::move(messages[i]), from});
            } else {
                later_.emplace(due[i], Waiting{std::move(messages[i]), from});
            }
        }
        Arm();
    }

    void Queue(Waiting waiting) {
        due_.push_back(std::move(waiting));
        QMetaObject::invokeMethod(
            this, [this] { RunOne(); }, Qt::QueuedConnection);
    }

    // Queues the messages whose time has come and sets the timer for the next.
    void Release() {
        const std::int64_t now = NowUs();
        while (!later_.empty() && later_.begin()->first <= now) {
            Queue(std::move(later_.begin()->second));
            later_.erase(later_.begin());
        }
        Arm();
    }

    void Arm() {
        if (later_.empty()) {
            timer_.stop();
            return;
        }
        const std::int64_t wait = later_.begin()->first - NowUs();
        timer_.start(static_cast<int>(std::clamp<std::int64_t>((wait + 999) / 1000, 0, kMaxAheadUs / 1000)));
    }

    void RunOne() {
        if (due_.empty()) return;
        Waiting waiting = std::move(due_.front());
        due_.pop_front();
        Run(waiting.message, waiting.from);
    }

    // A message goes to every address its pattern matches, in table order.
    void Run(const osc::Message& message, const Peer& from) {
        if (AsksForPress(message.arguments)) {
            for (std::size_t i = 0; i < addresses_.size(); ++i) {
                if (osc::PatternMatches(message.address, addresses_[i])) Press(i);
            }
        }
        if (message.arguments.empty() && osc::PatternMatches(message.address, stateAddress_))
            Send(from, CurrentState());
        double seconds = 0;
        if (SubscriptionSeconds(message.arguments, seconds) && osc::PatternMatches(message.address, subscribeAddress_))
            Subscribe(from, seconds);
    }

    void Subscribe(const Peer& peer, double seconds) {
        const std::int64_t now = NowUs();
        Prune(now);
        auto it =
            std::find_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) { return s.peer == peer; });
        if (seconds <= 0) {
            if (it != subscribers_.end()) subscribers_.erase(it);
        } else {
            const std::int64_t until =
                now + static_cast<std::int64_t>(std::min(seconds, kMaxSubscriptionSeconds) * 1e6);
            if (it != subscribers_.end()) {
                it->untilUs = until;
            } else if (subscribers_.size() < kMaxSubscribers) {
                subscribers_.push_back({peer, until});
            } else {
                return;
            }
            // A subscriber learns the state it starts from.
            Send(peer, CurrentState());
        }
        WatchWhileSubscribed();
    }

    // The state is watched only while someone subscribes to it.
    void WatchWhileSubscribed() {
        if (subscribers_.empty() && watch_ != 0) {
            StopWatching(watch_);
            watch_ = 0;
        } else if (!subscribers_.empty() && watch_ == 0) {
            watch_ = WatchState([this](const State& state) { Changed(state); });
        }
    }

    void Prune(std::int64_t now) {
        subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                          [now](const Subscriber& s) { return s.untilUs <= now; }),
                           subscribers_.end());
    }

    void Changed(const State& state) {
        Prune(NowUs());
        for (const Subscriber& s : subscribers_) Send(s.peer, state);
        // (A watcher may stop watching from inside its own call.)
        WatchWhileSubscribed();
    }

    // The state: each action's flag in table order, then the table's texts.
    void Send(const Peer& to, const State& state) {
        osc::Message reply;
        reply.address = stateAddress_;
        for (bool pressable : state.pressable) {
            osc::Argument flag;
            flag.type = pressable ? 'T' : 'F';
            reply.arguments.push_back(flag);
        }
        for (const std::string& text : state.texts) {
            osc::Argument name;
            name.type = 's';
            name.bytes = text;
            reply.arguments.push_back(std::move(name));
        }
        std::string packet;
        if (!osc::EncodeMessage(reply, packet)) return;
        // A reply that does not go at once (the socket's buffer full) is lost, as UDP loses it.
        ::sendto(to.socket, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to.address), to.length);
    }

    std::vector<std::string> addresses_;
    std::string stateAddress_;
    std::string subscribeAddress_;
    std::vector<int> sockets_;
    std::deque<Waiting> due_;
    std::multimap<std::int64_t, Waiting> later_;  // by due time; a time shared keeps the order of arrival
    QTimer timer_;
    std::vector<Subscriber> subscribers_;
    int watch_ = 0;
    char buffer_[osc::kMaxPacketSize];
};

bool ParsePort(const char* text, quint16& port) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return false;
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<quint16>(value);
    return true;
}

}  // namespace

void ListenForOsc(const Table& table, QObject* parent) {
    // Set at all, even empty, the port is asked for: one that cannot be used is said.
    const char* portText = std::getenv("QUORVEL_OSC_PORT");
    if (portText == nullptr) return;
    quint16 port = 0;
    if (!ParsePort(portText, port)) {
        std::fprintf(stderr, "%s: QUORVEL_OSC_PORT=%s is no UDP port (1 to 65535); not listening for OSC\n",
                     program_invocation_short_name, portText);
        return;
    }
    const char* named = qv::EnvValue("QUORVEL_OSC_ADDRESS");
    const bool loopback = named == nullptr;
    // The loopback address, IPv4 and (where the machine has it) IPv6, so
    // that "localhost" reaches the console whichever a sender resolves.
    const char* addressText = loopback ? "127.0.0.1" : named;
    sockaddr_storage address;
    socklen_t length = 0;
    if (!SocketAddress(addressText, port, address, length)) {
        std::fprintf(stderr, "%s: QUORVEL_OSC_ADDRESS=%s is no numeric IP address; not listening for OSC\n",
                     program_invocation_short_name, addressText);
        return;
    }
    auto server = std::make_unique<OscServer>(table, parent);
    std::string why;
    if (!server->Listen(address, length, why)) {
        std::fprintf(stderr, "%s: cannot listen for OSC on %s port %u (%s); going on without\n",
                     program_invocation_short_name, addressText, port, why.c_str());
        return;
    }
    if (loopback && SocketAddress("::1", port, address, length)) server->Listen(address, length, why);
    server.release();  // the parent owns it
}

}  // namespace qv::surface
