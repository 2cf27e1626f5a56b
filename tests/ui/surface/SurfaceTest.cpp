// The console's other surfaces on the real console, offscreen: the table of
// actions pressing its buttons, and the OSC server on a loopback port, fed
// datagrams by the test.
#include "console_fixture.h"
#include "afxqt.h"
#include "osc_packet.h"
#include "osc_server.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using qv::surface::CurrentState;
using qv::surface::State;

// What may be pressed in each state, in the order of the actions: the
// twelve buttons' rule, and nothing at all while a box is open.
std::vector<bool> Pressable(bool powered, bool boxOpen = false) {
    // Also the answer when no console is running: the first test compares that state with this
    // one.
    if (boxOpen) return std::vector<bool>(12, false);
    const bool on = powered, off = !powered;
    // power-up power-off pull-pp plug-pp play-wav-file preload-1..3 play-preload-1..3 exit
    return {off, on, on, off, on, true, true, true, on, on, on, true};
}

class SurfaceTest : public ConsoleFixture {};

TEST_F(SurfaceTest, AnActionIsAClickOfItsButtonAndAGreyedOneDoesNothing) {
    struct Step {
        const char* action;
        bool pressed;
        bool poweredAfter;
    };
    // One walk in which each row starts from the state the row before left. The first four are
    // greyed with the power off, and power-up then changes that. pull-pp takes the power away
    // again and plug-pp brings it back, so both pairs of buttons are seen to share one state.
    const Step steps[] = {
        {"power-off", false, false},      {"pull-pp", false, false},      {"play-wav-file", false, false},
        {"play-preload-1", false, false}, {"power-up", true, true},       {"power-up", false, true},
        {"plug-pp", false, true},         {"play-preload-2", true, true}, {"pull-pp", true, false},
        {"plug-pp", true, true},          {"power-off", true, false},
    };
    // Outside Run there is no dialog to press, so the call must return false.
    EXPECT_FALSE(Press("power-up")) << "pressed with no console";
    EXPECT_EQ(CurrentState().pressable, Pressable(false, true));
    Run([&](CRobotConsoleDlg& dlg) {
        EXPECT_EQ(CurrentState().pressable, Pressable(false));
        for (const Step& step : steps) {
            EXPECT_EQ(Press(step.action), step.pressed) << step.action;
            EXPECT_EQ(CurrentState().pressable, Pressable(step.poweredAfter)) << "after " << step.action;
            // The window shows what the state says.
            EXPECT_EQ(dlg.GetDlgItem(IDC_POWER_OFF)->IsWindowEnabled() != FALSE, step.poweredAfter);
        }
    });
}

TEST_F(SurfaceTest, NothingIsPressedWhileABoxIsOpen) {
    Run([&](CRobotConsoleDlg& dlg) {
        bool seen = false;
        // Queued first, because the SendMessage below does not return while the About box is open.
        // The lambda then runs inside the box's loop.
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(CurrentState().pressable, Pressable(false, true));
            EXPECT_FALSE(Press("power-up"));
            EXPECT_FALSE(Press("exit"));
            // Set only after the checks, so a lambda that never ran or stopped at its ASSERT is
            // noticed.
            seen = true;
            box->close();
        });
        dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);  // the About box, until it closes
        EXPECT_TRUE(seen);
        EXPECT_EQ(CurrentState().pressable, Pressable(false)) << "after the About box";
    });
}

TEST_F(SurfaceTest, TheStateNamesTheFileEachSlotHolds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    WriteTone(folder + "/robot t\xC3\xB6ne.wav");
    // Has the right extension but plain text inside, for the case of a file that opens and is no
    // sound.
    std::ofstream(folder + "/notes.wav") << "not a sound\n";
    struct Step {
        const char* action;
        std::string answer;  // typed into the prompt; empty: Cancel
        std::vector<std::string> texts;
    };
    // The order matters. The first step gives a full path and leaves the dialog in that folder, so
    // the later ones can type bare names. Each row lists all three slots, which shows that a step
    // changes its own slot and no other.
    const std::vector<Step> steps = {
        {"preload-1", folder + "/robot t\xC3\xB6ne.wav", {"robot t\xC3\xB6ne.wav", "", ""}},
        {"preload-3", "robot t\xC3\xB6ne.wav", {"robot t\xC3\xB6ne.wav", "", "robot t\xC3\xB6ne.wav"}},
        {"preload-2", "notes.wav", {"robot t\xC3\xB6ne.wav", "", "robot t\xC3\xB6ne.wav"}},  // no sound: empty
        {"preload-1", "", {"", "", "robot t\xC3\xB6ne.wav"}},  // cancelled: the slot is emptied
    };
    Run([&](CRobotConsoleDlg& dlg) {
        for (const Step& step : steps) {
            bool checked = false;
            // Queued before Press, since Press runs the prompt and returns only when it has
            // closed.
            AnswerPromptLater(step.answer, [&] {
                // The prompt is a box like any other.
                EXPECT_EQ(CurrentState().pressable, Pressable(false, true));
                EXPECT_FALSE(Press("power-up"));
                checked = true;
            });
            EXPECT_TRUE(Press(step.action));  // returns when the prompt has closed
            EXPECT_TRUE(checked) << step.action;
            Settle(dlg);
            EXPECT_EQ(CurrentState().texts, step.texts) << step.action << " with " << step.answer;
            EXPECT_EQ(CurrentState().pressable, Pressable(false));
        }
    });
}

// --- OSC --------------------------------------------------------------------

// A controller's socket on the loopback address.
class Peer {
public:
    // Binding with port 0 lets the system choose a free one, to which the server's answers come
    // back. The socket does not block, so Receive can read until it is empty and go on.
    Peer() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ~Peer() { ::close(socket_); }

    void Send(const std::string& packet, int port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // Ports are plain numbers throughout the tests and are put into network byte order only
        // here.
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The messages that arrived within `ms` (the event loop runs meanwhile).
    std::vector<qv::osc::Message> Receive(int ms) const {
        std::vector<qv::osc::Message> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Waits out the whole time even when something has arrived, because the tests count
        // messages and also check that none come.
        while (std::chrono::steady_clock::now() < end) {
            // The event loop as the program runs it, which goes idle between events (qWait never does).
            QEventLoop loop;
            // Runs the loop in slices of 5 ms, so the server in this same thread gets to work
            // between two looks at the socket.
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
            loop.exec();
            std::uint8_t buffer[qv::osc::kMaxPacketSize];
            ssize_t n;
            // Reads every waiting datagram; on an empty socket recv gives -1 and the inner loop
            // ends.
            while ((n = ::recv(socket_, buffer, sizeof buffer, 0)) > 0) {
                // One packet may be a bundle, so it can yield several messages, which are appended
                // in their order.
                std::vector<qv::osc::Message> messages;
                EXPECT_TRUE(qv::osc::ParsePacket(buffer, static_cast<std::size_t>(n), messages));
                got.insert(got.end(), messages.begin(), messages.end());
            }
        }
        return got;
    }

private:
    int socket_ = -1;
};

std::string Message(const std::string& address, std::vector<qv::osc::Argument> arguments = {}) {
    qv::osc::Message message;
    message.address = address;
    message.arguments = std::move(arguments);
    std::string packet;
    EXPECT_TRUE(qv::osc::EncodeMessage(message, packet)) << address;
    return packet;
}

// Only the field that belongs to the type matters. Arg('f', 0, 1.0) is a float of 1, and Arg('T')
// needs no value.
qv::osc::Argument Arg(char type, std::int64_t integer = 0, double real = 0) {
    qv::osc::Argument a;
    a.type = type;
    a.integer = integer;
    a.real = real;
    return a;
}

// A bundle of the packets at a time tag.
std::string Bundle(std::uint64_t timeTag, const std::vector<std::string>& elements) {
    // The length is given because the tag's eighth byte is a zero, which a plain C string would
    // lose.
    std::string packet("#bundle\0", 8);
    // OSC numbers have their highest byte first, so the shift runs from 56 down to 0.
    for (int shift = 56; shift >= 0; shift -= 8) packet += static_cast<char>(timeTag >> shift);
    for (const std::string& e : elements) {
        const auto size = static_cast<std::uint32_t>(e.size());
        // Each element is preceded by its size in four bytes, highest first: an element of 24
        // bytes gets 00 00 00 18.
        for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>(size >> shift);
        packet += e;
    }
    return packet;
}

std::uint64_t InMs(std::int64_t ms) {
    using namespace std::chrono;
    // The system clock, not the steady one, because a time tag names a moment in calendar time. A
    // negative ms gives a moment in the past.
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return qv::osc::TimeTagFromUnixMicros(now + ms * 1000);
}

// The state as the console sends it: twelve flags, then three names.
bool IsStateOf(const qv::osc::Message& m, const std::vector<bool>& flags) {
    // 12 flags and 3 names make 15 arguments. The names are checked for their type only, not for
    // their text.
    if (m.address != "/quorvel/state" || m.arguments.size() != 15) return false;
    for (std::size_t i = 0; i < 12; ++i)
        if (m.arguments[i].type != (flags[i] ? 'T' : 'F')) return false;
    for (std::size_t i = 12; i < 15; ++i)
        if (m.arguments[i].type != 's') return false;
    return true;
}

int FreePort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // getsockname reads this as the size of the buffer, so it has to be set before the call.
    socklen_t length = sizeof any;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&any), &length);
    ::close(s);
    return ntohs(any.sin_port);
}

class OscSurfaceTest : public ConsoleFixture {
protected:
    void SetUp() override {
        // The fixture comes first so that there is a console to register. The environment is set
        // before ListenForOsc, which takes its port and address from there.
        ConsoleFixture::SetUp();
        port = FreePort();
        ::setenv("QUORVEL_OSC_PORT", std::to_string(port).c_str(), 1);
        ::unsetenv("QUORVEL_OSC_ADDRESS");
        // What the server creates belongs to this object, so deleting it stops the listening.
        owner = std::make_unique<QObject>();
        qv::surface::ListenForOsc(*qv::surface::Registered(), owner.get());
    }
    void TearDown() override {
        // The server goes before the fixture that it serves is torn down.
        owner.reset();
        ::unsetenv("QUORVEL_OSC_PORT");
        ConsoleFixture::TearDown();
    }

    // The console's answer to /quorvel/state, right now.
    std::vector<bool> AskedState() {
        controller.Send(Message("/quorvel/state"), port);
        const std::vector<qv::osc::Message> got = controller.Receive(100);
        EXPECT_EQ(got.size(), 1u);
        std::vector<bool> flags;
        // An answer that is missing or malformed leaves the list empty, which matches no
        // Pressable() result, so the caller's check fails too.
        if (got.size() == 1 && got[0].arguments.size() == 15)
            for (std::size_t i = 0; i < 12; ++i) flags.push_back(got[0].arguments[i].type == 'T');
        return flags;
    }

    int port = 0;
    std::unique_ptr<QObject> owner;
    Peer controller;
};

TEST_F(OscSurfaceTest, WhatACommandPressesByItsAddressAndArguments) {
    struct Case {
        const char* what;
        std::string packet;
        bool powers;  // from unpowered: whether it ends powered
    };
    // All cases start unpowered, where power-up and plug-pp both turn the power on. In the pattern
    // of two, power-off is greyed and only plug-pp acts. The packet without type tags is 17
    // characters and 3 zeros, 20 bytes in all. The truncated one ends after 12 bytes, in the
    // middle of its address and without a closing zero.
    const Case cases[] = {
        {"the address alone", Message("/quorvel/power-up"), true},
        {"without a type tag string", std::string("/quorvel/power-up\0\0\0", 20), true},
        {"a true value", Message("/quorvel/power-up", {Arg('T')}), true},
        {"a non-zero int", Message("/quorvel/plug-pp", {Arg('i', 1)}), true},
        {"a float of 1", Message("/quorvel/power-up", {Arg('f', 0, 1.0)}), true},
        {"a pattern", Message("/quorvel/p?w*-u[p]"), true},
        {"a pattern of two, one greyed", Message("/quorvel/{power-off,plug-pp}"), true},
        {"a false value: a release", Message("/quorvel/power-up", {Arg('F')}), false},
        {"a zero int", Message("/quorvel/power-up", {Arg('i', 0)}), false},
        {"a string", Message("/quorvel/power-up", {Arg('s')}), false},
        {"two values", Message("/quorvel/power-up", {Arg('T'), Arg('T')}), false},
        {"an address of no button", Message("/quorvel/power"), false},
        {"another program's space", Message("/other/power-up"), false},
        {"truncated", Message("/quorvel/power-up").substr(0, 12), false},
        {"a bundle too far ahead", Bundle(InMs(25LL * 3600 * 1000), {Message("/quorvel/power-up")}), false},
        {"a bundle for now", Bundle(qv::osc::kImmediately, {Message("/quorvel/power-up")}), true},
        {"a bundle of the past", Bundle(InMs(-60000), {Message("/quorvel/power-up")}), true},
    };
    Run([&](CRobotConsoleDlg& dlg) {
        for (const Case& c : cases) {
            controller.Send(c.packet, port);
            // Called for its event loop, which lets the server handle the packet before the state
            // is asked for.
            controller.Receive(50);
            EXPECT_EQ(AskedState(), Pressable(c.powers)) << c.what;
            // Turns the power off again, so the next case starts unpowered as well.
            if (c.powers) dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_POWER_OFF, BN_CLICKED), 0);
        }
    });
}

TEST_F(OscSurfaceTest, ABundleRunsItsMessagesInOrderAtItsTime) {
    Run([&](CRobotConsoleDlg&) {
        // Power Up, then Pull PP, then the state: all three in order, 300 ms from now.
        controller.Send(Bundle(InMs(300), {Message("/quorvel/power-up"), Message("/quorvel/pull-pp"),
                                           Message("/quorvel/power-up"), Message("/quorvel/state")}),
                        port);
        // 150 ms here and 100 ms in AskedState make 250, still short of the bundle's 300. The 400
        // ms that follow reach well past it.
        EXPECT_EQ(controller.Receive(150).size(), 0u) << "ran early";
        EXPECT_EQ(AskedState(), Pressable(false)) << "ran early";
        const std::vector<qv::osc::Message> got = controller.Receive(400);
        ASSERT_EQ(got.size(), 1u);
        // On, off and on again ends powered. Had the second power-up been dropped or run before
        // pull-pp, the state would show the power off.
        EXPECT_TRUE(IsStateOf(got[0], Pressable(true))) << "the state the bundle asked for, after its presses";
    });
}

TEST_F(OscSurfaceTest, ASubscriberIsToldOfEachChangeOnceUntilItEnds) {
    Run([&](CRobotConsoleDlg& dlg) {
        controller.Send(Message("/quorvel/subscribe", {Arg('f', 0, 30.0)}), port);
        std::vector<qv::osc::Message> got = controller.Receive(100);
        ASSERT_EQ(got.size(), 1u) << "the state it starts from";
        EXPECT_TRUE(IsStateOf(got[0], Pressable(false)));

        // A click is a change like a command; eight buttons change at once, told once.
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_POWER_UP, BN_CLICKED), 0);
        got = controller.Receive(100);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(IsStateOf(got[0], Pressable(true)));
        controller.Send(Message("/quorvel/power-up"), port);  // greyed: no change, nothing told
        EXPECT_EQ(controller.Receive(100).size(), 0u);

        // A zero ends the subscription. The two packets come from one socket, and the end is sent
        // before the press.
        controller.Send(Message("/quorvel/subscribe", {Arg('i', 0)}), port);
        controller.Send(Message("/quorvel/power-off"), port);
        EXPECT_EQ(controller.Receive(150).size(), 0u) << "told after the subscription ended";
        // Shows that power-off did take effect, so the silence before was not for want of a
        // change.
        EXPECT_EQ(AskedState(), Pressable(false));
    });
}

TEST_F(SurfaceTest, NothingListensWhereTheEnvironmentNamesNoUsablePort) {
    const int busy = FreePort();
    // Holds the port until the end of the test, so the server's own attempt to bind it must fail.
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(busy));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    struct Case {
        const char* port;
        const char* address;
    };
    // Must outlive the table below, which keeps a pointer into it.
    const std::string busyText = std::to_string(busy);
    // The ports are out of range, not wholly a number, empty, led by a space or already taken. The
    // last two rows have a good port but an address that is a name, or one reserved for
    // documentation that no local interface has.
    const Case cases[] = {
        {"0", nullptr},     {"65536", nullptr},          {"12ab", nullptr},     {"", nullptr},
        {" 9000", nullptr}, {busyText.c_str(), nullptr}, {"9000", "localhost"}, {"9000", "192.0.2.1"},
    };
    for (const Case& c : cases) {
        ::setenv("QUORVEL_OSC_PORT", c.port, 1);
        // A row without an address removes the variable, so a value from an earlier row cannot
        // carry over.
        if (c.address)
            ::setenv("QUORVEL_OSC_ADDRESS", c.address, 1);
        else
            ::unsetenv("QUORVEL_OSC_ADDRESS");
        QObject owner;
        ::testing::internal::CaptureStderr();
        qv::surface::ListenForOsc(*qv::surface::Registered(), &owner);
        const std::string said = ::testing::internal::GetCapturedStderr();
        // A listening server would be a child of the owner, so no children means that nothing was
        // left running.
        EXPECT_TRUE(owner.children().isEmpty()) << "listening with " << c.port;
        EXPECT_NE(said.find("OSC"), std::string::npos) << "nothing said of " << c.port << ": " << said;
        // One newline means one line of complaint, neither silence nor a string of errors.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    // Unset: nothing listens, and nothing is said.
    ::unsetenv("QUORVEL_OSC_PORT");
    ::unsetenv("QUORVEL_OSC_ADDRESS");
    QObject owner;
    ::testing::internal::CaptureStderr();
    qv::surface::ListenForOsc(*qv::surface::Registered(), &owner);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(owner.children().isEmpty());
    ::close(taken);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Must come before QApplication, which chooses its platform while it is being built. A
    // platform already named in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
