// What the surfaces' tests on the real console share: the console run
// modally as the program runs it, with a pulled sound device, the table's
// actions by name, and the open-file prompt answered.
#ifndef QV_TESTS_CONSOLE_FIXTURE_H
#define QV_TESTS_CONSOLE_FIXTURE_H

#include "RobotConsoleDlg.h"
#include "SoundDevice.h"
#include "actions.h"
#include "afxtesting.h"
#include "dsound_testing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

inline CWinApp g_testApp;

// An action's index in the table; one that presses nothing for a name it lacks.
inline std::size_t Action(const char* name) {
    const qv::surface::Table* table = qv::surface::Registered();
    for (std::size_t i = 0; table != nullptr && i < table->count; ++i)
        if (std::strcmp(table->actions[i].name, name) == 0) return i;
    ADD_FAILURE() << "no action " << name;
    return ~std::size_t{0};
}

inline const qv::surface::Action& ActionNamed(const char* name) {
    return qv::surface::Registered()->actions[Action(name)];
}

inline bool Press(const char* name) {
    return qv::surface::Press(Action(name));
}

// The event loop as the program runs it, idle in between (the state is told
// then; QTest::qWait never goes idle).
inline void Idle(int ms = 30) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until no click waits for a file to be read: a load
// runs on a thread of its own and ends in a message to the console.
inline void Settle(CRobotConsoleDlg& dlg) {
    QElapsedTimer waited;
    waited.start();
    while (dlg.IsReadingFile()) {
        ASSERT_LT(waited.elapsed(), 20000) << "a file's load never ended";
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
}

// Answers the next open-file prompt with `name` typed into it (empty:
// Cancel), after running `whileOpen`.
inline void AnswerPromptLater(const std::string& name, const std::function<void()>& whileOpen = {}) {
    QTimer::singleShot(0, [name, whileOpen] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr) << "no prompt open";
        if (whileOpen) whileOpen();
        if (name.empty()) {
            dialog->reject();
            return;
        }
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText(QString::fromStdString(name));
        QTest::keyClick(edit, Qt::Key_Return);
    });
}

// A tenth of a second of a 16-bit mono tone at 48 kHz.
inline void WriteTone(const std::string& path) {
    std::vector<std::int16_t> samples(4800);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 48) * 600 - 14400);
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(48000), u32(96000),
        u16(2), u16(16), out.write("data", 4), u32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_soundDevice = nullptr;
        qv::testing::SetMessageBoxHook([](HWND, const char*, const char*, UINT) { return IDOK; });
        qv::testing::SetDirectSoundFactory([](LPDIRECTSOUND* device) -> HRESULT {
            qv::testing::PullOutput* output = nullptr;
            return qv::testing::CreatePullDevice(48000, device, &output);
        });
        ASSERT_NE(qv::surface::Registered(), nullptr);
    }
    void TearDown() override {
        qv::testing::SetMessageBoxHook(nullptr);
        qv::testing::SetDirectSoundFactory(nullptr);
        g_soundDevice = nullptr;  // the program never releases its device
    }

    // Runs the console modally as the program does; script runs in its loop,
    // once it has gone idle, and ends with the console's Exit.
    void Run(const std::function<void(CRobotConsoleDlg&)>& script) {
        CRobotConsoleDlg dlg;
        g_testApp.m_pMainWnd = &dlg;
        QTimer::singleShot(0, [&] {
            Idle();
            script(dlg);
            EXPECT_TRUE(Press("exit"));
        });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        g_testApp.m_pMainWnd = nullptr;
    }
};

#endif
