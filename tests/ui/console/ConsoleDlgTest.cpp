// The console dialog driven as an operator would, on Qt's offscreen platform,
// with a real sound device whose output is pulled by the test.
#include "AboutBox.h"
#include "RobotConsoleDlg.h"
#include "SoundDevice.h"
#include "afxqt.h"
#include "afxtesting.h"
#include "dsound_testing.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

CWinApp g_testApp;

struct ShownBox {
    std::string text;
    std::string caption;
};

// A console as InitInstance runs it, with the steps of a test run inside its
// modal loop. The device is a real one mixing into a pulled output, or the
// result a scripted create gives.
class Console : public CRobotConsoleDlg {
public:
    using CRobotConsoleDlg::OnQueryDragIcon;
    HICON Icon() const { return m_hIcon; }
};

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_soundDevice = nullptr;
        qv::testing::SetMessageBoxHook([this](HWND, const char* text, const char* caption, UINT) {
            boxes.push_back({text, caption});
            return IDOK;
        });
        UseDeviceResult(DS_OK);
    }
    void TearDown() override {
        qv::testing::SetMessageBoxHook(nullptr);
        qv::testing::SetDirectSoundFactory(nullptr);
        g_soundDevice = nullptr;  // the program never releases its device
    }

    void UseDeviceResult(HRESULT result) {
        qv::testing::SetDirectSoundFactory([result](LPDIRECTSOUND* device) -> HRESULT {
            if (result != DS_OK) return result;
            qv::testing::PullOutput* output = nullptr;
            return qv::testing::CreatePullDevice(48000, device, &output);
        });
    }

    // Runs the console modally; script runs once its loop has started.
    INT_PTR Run(const std::function<void(Console&)>& script) {
        Console dlg;
        g_testApp.m_pMainWnd = &dlg;
        QTimer::singleShot(0, [&] { script(dlg); });
        INT_PTR result = dlg.DoModal();
        g_testApp.m_pMainWnd = nullptr;
        return result;
    }

    static QWidget* Widget(CWnd& wnd) { return qv::WidgetFromHwnd(wnd.GetSafeHwnd()); }
    static QPushButton* Button(CWnd& dlg, int id) {
        return qobject_cast<QPushButton*>(qv::WidgetFromHwnd(dlg.GetDlgItem(id)->GetSafeHwnd()));
    }
    static void Click(CWnd& dlg, int id) { QTest::mouseClick(Button(dlg, id), Qt::LeftButton); }

    // Ends the console as the Exit button does.
    static void Exit(CWnd& dlg) { Click(dlg, IDCANCEL); }

    static std::vector<bool> EnabledStates(CWnd& dlg) {
        std::vector<bool> states;
        for (int id : kAllButtons) states.push_back(dlg.GetDlgItem(id)->IsWindowEnabled() != FALSE);
        return states;
    }

    // Exit, the five robot actions, the preload pairs; the order of the template.
    static constexpr int kAllButtons[] = {IDCANCEL,     IDC_PLAY_WAV_FILE, IDC_POWER_UP,      IDC_PULL_PP,
                                          IDC_PLUG_PP,  IDC_POWER_OFF,     IDC_PRELOAD1,      IDC_PRELOAD2,
                                          IDC_PRELOAD3, IDC_PLAY_PRELOAD1, IDC_PLAY_PRELOAD2, IDC_PLAY_PRELOAD3};
    static inline const std::vector<bool> kUnpowered = {true, false, true, false, true,  false,
                                                        true, true,  true, false, false, false};
    static inline const std::vector<bool> kPowered = {true, true, false, true, false, true,
                                                      true, true, true,  true, true,  true};

    std::vector<ShownBox> boxes;
};

TEST_F(ConsoleTest, StartsUnpoweredWithFocusOnExitAndNoMessage) {
    INT_PTR result = Run([&](Console& dlg) {
        QWidget* console = Widget(dlg);
        EXPECT_EQ(console->windowTitle().toStdString(), "Quorvel");
        EXPECT_TRUE(console->isVisible());
        EXPECT_EQ(EnabledStates(dlg), kUnpowered);
        EXPECT_EQ(console->focusWidget(), Button(dlg, IDCANCEL));
        EXPECT_NE(g_soundDevice, nullptr);
        Exit(dlg);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConsoleTest, ButtonsFollowThePoweredState) {
    struct Step {
        int click;
        const std::vector<bool>* after;
    };
    // Each state-changing click reverses the eight ruled buttons; the preload
    // buttons and the voice actions leave them alone.
    const std::vector<Step> steps = {
        {IDC_POWER_UP, &kPowered},  {IDC_PLAY_PRELOAD1, &kPowered}, {IDC_POWER_OFF, &kUnpowered},
        {IDC_PLUG_PP, &kPowered},   {IDC_PULL_PP, &kUnpowered},     {IDC_POWER_OFF, &kUnpowered},
        {IDC_PULL_PP, &kUnpowered}, {IDC_POWER_UP, &kPowered},      {IDC_PLUG_PP, &kPowered},
    };
    Run([&](Console& dlg) {
        for (const Step& step : steps) {
            Click(dlg, step.click);
            EXPECT_EQ(EnabledStates(dlg), *step.after) << "after clicking " << step.click;
        }
        dlg.UpdateButtons(2);  // any non-zero value is powered
        EXPECT_EQ(EnabledStates(dlg), kPowered);
        dlg.UpdateButtons(FALSE);
        EXPECT_EQ(EnabledStates(dlg), kUnpowered);
        Exit(dlg);
    });
}

TEST_F(ConsoleTest, SystemMenuEndsWithTheAboutItem) {
    Run([&](Console& dlg) {
        CMenu* menu = dlg.GetSystemMenu(FALSE);
        ASSERT_NE(menu, nullptr);
        int count = menu->GetMenuItemCount();
        ASSERT_GE(count, 3);                            // the system's own items come first
        EXPECT_EQ(menu->GetMenuItemID(count - 2), 0u);  // separator
        EXPECT_EQ(menu->GetMenuItemID(count - 1), static_cast<UINT>(IDM_ABOUTBOX));
        CString text;
        menu->GetMenuString(count - 1, text, MF_BYPOSITION);
        EXPECT_EQ(text.str(), "&About Quorvel...");
        Exit(dlg);
    });
}

// Closes the About box, once it is the active modal window, by one of the
// ways an operator has; checks on the way that the console is blocked.
enum class CloseBy { OkButton, Enter, Escape, CloseBox };

void CloseAboutBoxLater(Console& dlg, CloseBy how, bool* wasOpen) {
    QTimer::singleShot(0, [&dlg, how, wasOpen] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), "About Quorvel");
        *wasOpen = true;

        // While the box runs the console takes no clicks, but it keeps its
        // look: its enabled buttons are not drawn greyed.
        QWidget* console = qv::WidgetFromHwnd(dlg.GetSafeHwnd());
        EXPECT_FALSE(dlg.IsWindowEnabled());
        auto* powerUp = qobject_cast<QPushButton*>(qv::WidgetFromHwnd(dlg.GetDlgItem(IDC_POWER_UP)->GetSafeHwnd()));
        auto* exit = qobject_cast<QPushButton*>(qv::WidgetFromHwnd(dlg.GetDlgItem(IDCANCEL)->GetSafeHwnd()));
        EXPECT_TRUE(console->isEnabled());
        EXPECT_TRUE(exit->isEnabled());
        EXPECT_EQ(powerUp->isEnabled(), dlg.GetDlgItem(IDC_POWER_UP)->IsWindowEnabled());
        QTest::mouseClick(powerUp, Qt::LeftButton);
        QTest::mouseClick(exit, Qt::LeftButton);
        QTest::keyClick(exit, Qt::Key_Space);

        switch (how) {
        case CloseBy::OkButton:
            for (QPushButton* b : box->findChildren<QPushButton*>())
                if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
            break;
        case CloseBy::Enter:
            QTest::keyClick(box, Qt::Key_Return);
            break;
        case CloseBy::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case CloseBy::CloseBox:
            box->close();
            break;
        }
    });
}

TEST_F(ConsoleTest, AboutBoxIsModalAndClosesEveryWayWithNoOtherEffect) {
    const CloseBy ways[] = {CloseBy::OkButton, CloseBy::Enter, CloseBy::Escape, CloseBy::CloseBox};
    Run([&](Console& dlg) {
        for (CloseBy how : ways) {
            bool wasOpen = false;
            CloseAboutBoxLater(dlg, how, &wasOpen);
            dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);  // returns when the box has closed
            EXPECT_TRUE(wasOpen) << static_cast<int>(how);
            EXPECT_TRUE(Widget(dlg)->isVisible());
            EXPECT_TRUE(Widget(dlg)->isEnabled());
            EXPECT_EQ(EnabledStates(dlg), kUnpowered) << static_cast<int>(how);
        }
        Exit(dlg);
    });
}

// Every text fits its control in the dialog font: nothing is cut short.
void ExpectTextsFit(QWidget* dialog) {
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
    }
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        const QString text = QString(button->text()).remove('&');
        EXPECT_LE(button->fontMetrics().horizontalAdvance(text) + 4, button->width()) << text.toStdString();
    }
}

TEST_F(ConsoleTest, EveryTextFitsItsControl) {
    Run([&](Console& dlg) {
        ExpectTextsFit(Widget(dlg));
        bool checked = false;
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            ExpectTextsFit(box);
            checked = true;
            QTest::keyClick(box, Qt::Key_Escape);
        });
        dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        EXPECT_TRUE(checked);
        Exit(dlg);
    });
}

TEST_F(ConsoleTest, EverySystemCommandFrom0x10To0x1FOpensTheAboutBox) {
    Run([&](Console& dlg) {
        Click(dlg, IDC_POWER_UP);
        for (UINT id = 0x10; id <= 0x1F; ++id) {
            bool wasOpen = false;
            CloseAboutBoxLater(dlg, CloseBy::Escape, &wasOpen);
            dlg.SendMessage(WM_SYSCOMMAND, id, 0);
            EXPECT_TRUE(wasOpen) << id;
        }
        EXPECT_EQ(EnabledStates(dlg), kPowered);  // the blocked click did not get through
        Exit(dlg);
    });
}

TEST_F(ConsoleTest, EveryWayOfClosingEndsTheConsoleWithCancel) {
    const std::vector<std::function<void(Console&)>> ways = {
        [](Console& dlg) { Exit(dlg); }, [](Console& dlg) { QTest::keyClick(Widget(dlg), Qt::Key_Escape); },
        [](Console& dlg) { Widget(dlg)->close(); },                         // the close box
        [](Console& dlg) { dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0); },  // the system menu's Close
    };
    for (std::size_t i = 0; i < ways.size(); ++i) {
        EXPECT_EQ(Run(ways[i]), IDCANCEL) << "way " << i;
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConsoleTest, DeviceFailureShowsOneBoxAndClosesByItself) {
    UseDeviceResult(DSERR_NODRIVER);
    bool scriptRan = false;
    INT_PTR result = Run([&](Console&) { scriptRan = true; });
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "DirectSoundCreate FAILED");
    EXPECT_EQ(boxes[0].caption, "DirectSound Error");
}

TEST_F(ConsoleTest, DragIconIsTheConsoleIcon) {
    Run([&](Console& dlg) {
        EXPECT_NE(dlg.Icon(), nullptr);
        EXPECT_EQ(dlg.OnQueryDragIcon(), static_cast<HCURSOR>(dlg.Icon()));
        EXPECT_EQ(dlg.SendMessage(WM_QUERYDRAGICON, 0, 0), reinterpret_cast<LRESULT>(dlg.Icon()));
        Exit(dlg);
    });
}

// Minimised, the console draws its 32-pixel icon centred in its client area,
// the offset truncated toward zero: width 36 puts it at x = 2, 37 at 3, 20 at -5.
TEST_F(ConsoleTest, MinimisedConsoleCentresItsIcon) {
    Run([&](Console& dlg) {
        QWidget* console = Widget(dlg);
        console->showMinimized();
        ASSERT_TRUE(dlg.IsIconic());
        const int height = 40;
        auto grabAt = [&](int width) {
            console->setFixedSize(width, height);
            // The dialog's own painting only: a minimised window shows no controls.
            QImage image(width, height, QImage::Format_RGB32);
            console->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
            return image;
        };
        // A wide area shows the whole icon at a known place: x = (100 - 32 + 1) / 2 = 34.
        const QImage wide = grabAt(100);
        const int wideX = 34;
        struct Case {
            int width;
            int x;
        };
        for (Case c : {Case{36, 2}, Case{37, 3}, Case{20, -5}}) {
            const QImage narrow = grabAt(c.width);
            // Columns of the narrow grab must be the wide grab's columns shifted
            // by the offset difference, wherever the icon lies in both.
            for (int col = std::max(0, c.x); col < std::min(c.width, c.x + 32); ++col) {
                for (int row = 0; row < height; ++row) {
                    ASSERT_EQ(narrow.pixel(col, row), wide.pixel(col - c.x + wideX, row))
                        << "width " << c.width << " column " << col << " row " << row;
                }
            }
        }
        // The icon is really there: much of its square differs from the background.
        int iconPixels = 0;
        for (int col = wideX; col < wideX + 32; ++col)
            for (int row = 4; row < 36; ++row) iconPixels += wide.pixel(col, row) != wide.pixel(1, 1);
        EXPECT_GT(iconPixels, 200);
        console->showNormal();
        Exit(dlg);
    });
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
