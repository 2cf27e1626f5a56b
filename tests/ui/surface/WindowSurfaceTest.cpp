// The console's own window as a surface, on the real console offscreen: the
// buttons' tooltips and accessible descriptions as the slots change, files
// dropped on the buttons that load a slot, and presses through the
// accessible tree.
#include "console_fixture.h"
#include "afxqt.h"
#include "afxsurface.h"
#include "window_surface.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using qv::surface::CurrentState;


QString AccessibleDescription(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Description) : QString();
}

// A press as a screen reader makes it, through the button's accessible action.
bool AccessiblePress(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    QAccessibleActionInterface* actions = accessible != nullptr ? accessible->actionInterface() : nullptr;
    if (actions == nullptr || !actions->actionNames().contains(QAccessibleActionInterface::pressAction())) return false;
    actions->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

class WindowSurfaceTest : public ConsoleFixture {
protected:
    static QWidget* Button(CRobotConsoleDlg& dlg, const char* action) {
        return qv::WidgetFromHwnd(::GetDlgItem(dlg.GetSafeHwnd(), ActionNamed(action).controlId));
    }

    // Runs `whileOpen` with the About box open, then closes it.
    static void WithAboutBox(CRobotConsoleDlg& dlg, const std::function<void()>& whileOpen) {
        bool ran = false;
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            whileOpen();
            ran = true;
            box->close();
        });
        dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        EXPECT_TRUE(ran);
    }
};

TEST_F(WindowSurfaceTest, TooltipsAndDescriptionsNameTheFileEachSlotHolds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string name = "robot t\xC3\xB6ne.wav";
    WriteTone(dir.path().toStdString() + "/" + name);
    const QString shown = QString::fromUtf8(name.c_str());
    const char* slotOne[] = {"preload-1", "play-preload-1"};
    const char* slotThree[] = {"preload-3", "play-preload-3"};

    // Every button says what it does; a slot's buttons add the file it holds, by name only.
    auto expectButtons = [](CRobotConsoleDlg& dlg, const std::vector<std::string>& texts, const char* step) {
        const qv::surface::Table& table = *qv::surface::Registered();
        for (std::size_t i = 0; i < table.count; ++i) {
            QWidget* button = Button(dlg, table.actions[i].name);
            ASSERT_NE(button, nullptr);
            const QString file = table.actions[i].text >= 0 ? QString::fromStdString(texts[table.actions[i].text]) : "";
            QString description = QString::fromUtf8(table.actions[i].description);
            if (!file.isEmpty()) description += "; the slot holds " + file;
            EXPECT_EQ(AccessibleDescription(button), description) << table.actions[i].name << " " << step;
            EXPECT_EQ(button->toolTip(), file) << table.actions[i].name << " " << step;
        }
    };

    Run([&](CRobotConsoleDlg& dlg) {
        AnswerPromptLater("");
        Press("preload-1");
        AnswerPromptLater("");
        Press("preload-3");
        Idle();
        expectButtons(dlg, {"", CurrentState().texts[1], ""}, "with slots 1 and 3 empty");
        EXPECT_TRUE(Button(dlg, "preload-1")->toolTip().isEmpty());

        AnswerPromptLater(dir.path().toStdString() + "/" + name);
        Press("preload-1");
        Idle();
        for (const char* action : slotOne) EXPECT_EQ(Button(dlg, action)->toolTip(), shown) << action;
        expectButtons(dlg, CurrentState().texts, "after slot 1 was loaded");

        AnswerPromptLater(name);  // the folder the last prompt left
        Press("preload-3");
        AnswerPromptLater("");  // cancelled: slot 1 is emptied
        Press("preload-1");
        Idle();
        for (const char* action : slotOne) EXPECT_TRUE(Button(dlg, action)->toolTip().isEmpty()) << action;
        expectButtons(dlg, CurrentState().texts, "after slot 1 was emptied");
    });
    // A new console in the same state as the last one is dressed as it shows.
    Run([&](CRobotConsoleDlg& dlg) {
        for (const char* action : slotThree) EXPECT_EQ(Button(dlg, action)->toolTip(), shown) << action;
        expectButtons(dlg, CurrentState().texts, "on a new console");
    });
}

TEST_F(WindowSurfaceTest, ADroppedFileLoadsTheSlotAsThePromptWouldAndTheRestIsRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = QDir(dir.path()).canonicalPath();
    WriteTone((folder + "/tone.wav").toStdString());
    WriteTone((folder + "/other tone.wav").toStdString());
    std::ofstream((folder + "/notes.wav").toStdString()) << "not a sound\n";
    ASSERT_TRUE(QDir(folder).mkdir("sounds.wav"));
    const QUrl tone = QUrl::fromLocalFile(folder + "/tone.wav");
    // Another machine's file, at a path that names a file here too.
    const QUrl elsewhere("file://elsewhere.example" + folder + "/tone.wav");

    struct Case {
        const char* what;
        const char* button;
        QList<QUrl> urls;
        std::string slotAfter;  // the button's slot after the drop; "-": unchanged, refused
        Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
        bool boxOpen = false;
    };
    const Case cases[] = {
        {"a WAV file", "preload-1", {tone}, "tone.wav"},
        {"a name with a space, over Preload 3",
         "preload-3",
         {QUrl::fromLocalFile(folder + "/other tone.wav")},
         "other tone.wav"},
        {"a file at localhost", "preload-2", {QUrl("file://localhost" + folder + "/tone.wav")}, "tone.wav"},
        {"a file that is no sound: the slot empties, as from the prompt",
         "preload-2",
         {QUrl::fromLocalFile(folder + "/notes.wav")},
         ""},
        {"two files", "preload-1", {tone, QUrl::fromLocalFile(folder + "/other tone.wav")}, "-"},
        {"a web address", "preload-1", {QUrl("https://example.org/tone.wav")}, "-"},
        {"another machine's file", "preload-1", {elsewhere}, "-"},
        {"a folder", "preload-1", {QUrl::fromLocalFile(folder + "/sounds.wav")}, "-"},
        {"a file that is not there", "preload-1", {QUrl::fromLocalFile(folder + "/gone.wav")}, "-"},
        {"a move only (the source would delete the file)", "preload-1", {tone}, "-", Qt::MoveAction},
        {"while the About box is open", "preload-1", {tone}, "-", Qt::CopyAction, true},
        {"over a Play button", "play-preload-1", {tone}, "-"},
    };
    Run([&](CRobotConsoleDlg& dlg) {
        // Only the buttons that load a slot take drops.
        const qv::surface::Table& table = *qv::surface::Registered();
        for (std::size_t i = 0; i < table.count; ++i)
            EXPECT_EQ(Button(dlg, table.actions[i].name)->acceptDrops(),
                      std::strncmp(table.actions[i].name, "preload-", 8) == 0)
                << table.actions[i].name;
        EXPECT_FALSE(qv::WidgetFromHwnd(dlg.GetSafeHwnd())->acceptDrops());

        for (const Case& c : cases) {
            // Start from slot 1 emptied by a cancelled prompt (slots 2 and 3 as the last case left them).
            AnswerPromptLater("");
            Press("preload-1");
            Settle(dlg);
            const std::vector<std::string> before = CurrentState().texts;
            ASSERT_TRUE(QDir::setCurrent("/"));
            bool prompted = false;
            QTimer::singleShot(0, [&] {
                if (auto* prompt = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                    prompted = true;
                    prompt->reject();
                }
            });
            QWidget* button = Button(dlg, c.button);
            QMimeData data;
            data.setUrls(c.urls);
            bool entered = false, dropped = false;
            auto drop = [&] {
                const QPoint at = button->rect().center();
                QDragEnterEvent enter(at, c.offered, &data, Qt::LeftButton, Qt::NoModifier);
                enter.ignore();
                QCoreApplication::sendEvent(button, &enter);
                QDropEvent dropEvent(QPointF(at), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
                dropEvent.ignore();
                QCoreApplication::sendEvent(button, &dropEvent);
                entered = enter.isAccepted();
                dropped = dropEvent.isAccepted();
                if (dropped) {
                    EXPECT_EQ(dropEvent.dropAction(), Qt::CopyAction) << c.what;
                }
            };
            if (c.boxOpen)
                WithAboutBox(dlg, drop);
            else
                drop();
            Idle();
            Settle(dlg);
            EXPECT_FALSE(prompted) << c.what << ": the prompt showed";
            const int text = ActionNamed(c.button).text;
            std::vector<std::string> expected = before;
            const bool accepted = c.slotAfter != "-";
            if (accepted) expected[text] = c.slotAfter;
            EXPECT_EQ(entered, accepted) << c.what;
            EXPECT_EQ(dropped, accepted) << c.what;
            EXPECT_EQ(CurrentState().texts, expected) << c.what;
            // As the prompt leaves it: the current directory at the file's folder.
            EXPECT_EQ(QDir::currentPath(), accepted ? folder : QStringLiteral("/")) << c.what;
            if (accepted) {
                EXPECT_EQ(button->toolTip().toStdString(), c.slotAfter) << c.what;
            }
        }
        // A refused press leaves no answer for the next prompt: it shows and is cancelled.
        AnswerPromptLater("");
        Press("preload-1");
        Settle(dlg);
        EXPECT_EQ(CurrentState().texts[0], "");
    });
}

TEST_F(WindowSurfaceTest, AScreenReadersPressIsAClickThatObeysTheGreyingAndTheBox) {
    // The application is known by its display name; Qt's own names stay as they are.
    QAccessible::queryAccessibleInterface(qApp);  // made before the name is set
    qv::SetApplicationDisplayName("Quorvel");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(qApp)->text(QAccessible::Name), "Quorvel");
    EXPECT_EQ(QCoreApplication::applicationName(), "org.quorvel.Quorvel");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "org.quorvel.Quorvel") << "would change window titles";

    Run([&](CRobotConsoleDlg& dlg) {
        auto powered = [&] { return dlg.GetDlgItem(IDC_POWER_OFF)->IsWindowEnabled() != FALSE; };
        QWidget* powerOff = Button(dlg, "power-off");
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(powerOff)->state().disabled);
        EXPECT_FALSE(AccessiblePress(powerOff)) << "a greyed button offers a press";

        // While a box is open, a press that the box would have refused does nothing.
        WithAboutBox(dlg, [&] {
            EXPECT_TRUE(AccessiblePress(Button(dlg, "power-up")));
            Idle(300);  // the press lands after its animation
        });
        Idle(300);
        EXPECT_FALSE(powered()) << "pressed under the About box";

        EXPECT_TRUE(AccessiblePress(Button(dlg, "power-up")));
        Idle(300);
        EXPECT_TRUE(powered()) << "the press was no click";
        Press("power-off");
    });
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("org.quorvel.Quorvel"));
    qv::surface::WatchMainWindow(*qv::surface::Registered(), &application);
    return RUN_ALL_TESTS();
}
