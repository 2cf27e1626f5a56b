// Dialogs of the window layer: message maps, ending, queued and direct
// messages, the system menu, modal nesting, layout and focus.
#include "afxtesting.h"
#include "afxwin.h"
#include "test_ids.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <string>
#include <vector>

namespace {

// Drives dialogs of the window layer through real modal loops and checks what comes back. A
// typical test builds a dialog on the stack and hands RunModal a lambda that runs once the loop is
// turning. The lambda acts through Command, key and mouse events or MenuPicker, stores what it
// sees in locals, and ends the dialog; the checks mostly follow after DoModal has returned. A
// lambda that leaves the dialog open costs four seconds, until the watchdog ends it with
// kTimedOut. MainDlg records the commands and messages it gets. g_app is shared by the whole
// program, so a test that depends on its state sets that state first.
constexpr UINT kAppCommand = 5000;
// The low four bits must be zero, since OnSysCommand compares after masking with 0xFFF0: 0x0010 &
// 0xFFF0 is still 0x0010. The value also lies below 0xF000, where the system's own SC_ commands
// start.
constexpr UINT kCustomSysCommand = 0x0010;
constexpr UINT kUserMessage = WM_USER + 1;

class TestApp : public CWinApp {
public:
    // Counts over the life of the process, so a test sets it to 0 before it relies on it.
    int appCommands = 0;
    void OnAppCommand() { ++appCommands; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestApp, CWinApp)
ON_COMMAND(kAppCommand, OnAppCommand)
END_MESSAGE_MAP()

TestApp g_app;

class MainDlg : public CDialog {
public:
    explicit MainDlg(UINT id = IDD_TEST_MAIN) : CDialog(id) {}
    std::vector<std::string> log;
    // The raw ids, before the mask is applied and before the base class acts on them.
    std::vector<UINT> sysCommands;
    int userMessages = 0;
    // Runs inside OnInitDialog, when the window exists but its modal loop has not started.
    std::function<void(MainDlg&)> onInit;
    // Runs inside the click handler, so it may open another modal dialog before the click has been
    // dealt with.
    std::function<void()> onFirst;

    // The base class goes first, so onInit finds the dialog set up. By the MFC convention TRUE
    // leaves the first focus to the framework, and the focus tests rely on that.
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) onInit(*this);
        return TRUE;
    }

protected:
    // Notes each system command, then passes on all but the test's own. SC_CLOSE (0xF060) stays
    // 0xF060 under the mask, differs from 0x0010 and so reaches CDialog, which closes the dialog.
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam) {
        sysCommands.push_back(nID);
        if ((nID & 0xFFF0) != kCustomSysCommand) CDialog::OnSysCommand(nID, lParam);
    }
    afx_msg void OnFirst() {
        log.push_back("first");
        if (onFirst) onFirst();
    }
    // Shares its control id with DerivedDlg::OnNoTab. The two log different texts, so the log
    // tells which map was used.
    afx_msg void OnNoTabInBase() { log.push_back("no-tab base"); }
    // The 42 travels back through SendMessage. It differs from the 0 that a message without an
    // entry gives, so a test can tell handled from ignored.
    afx_msg LRESULT OnUser(WPARAM, LPARAM) {
        ++userMessages;
        return 42;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MainDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_BN_CLICKED(IDC_FIRST, OnFirst)
ON_BN_CLICKED(IDC_NO_TAB, OnNoTabInBase)
ON_MESSAGE(kUserMessage, OnUser)
END_MESSAGE_MAP()

class DerivedDlg : public MainDlg {
protected:
    afx_msg void OnSecond() { log.push_back("second"); }
    afx_msg void OnNoTab() { log.push_back("no-tab derived"); }
    DECLARE_MESSAGE_MAP()
};

// The second name is the map where the search goes on. IDC_FIRST has no entry here and is found in
// MainDlg's map; naming CDialog instead would cut off MainDlg's handlers.
BEGIN_MESSAGE_MAP(DerivedDlg, MainDlg)
ON_BN_CLICKED(IDC_SECOND, OnSecond)
ON_BN_CLICKED(IDC_NO_TAB, OnNoTab)
END_MESSAGE_MAP()

class BoxDlg : public CDialog {
public:
    // Has no map of its own, so its answers to OK, Cancel and Enter are those of CDialog.
    BoxDlg() : CDialog(IDD_TEST_BOX) {}
};

// Goes from control id to window handle to Qt widget. It needs the dialog's window, so call it
// from inside RunModal's lambda.
QWidget* Control(CWnd& dlg, int id) {
    return qv::WidgetFromHwnd(::GetDlgItem(dlg.GetSafeHwnd(), id));
}

// Packs the message as Win32 does, with the id in the low word and the notification in the high
// one. It bypasses the button widget, so a disabled button's command arrives too, and the handler
// has finished when this returns.
void Command(CWnd& dlg, int id) {
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

// Runs a scripted pick in the system menu once it is open: records its item
// texts and chooses the item with command id pick (0: closes it unchosen).
struct MenuPicker {
    QStringList texts;
    bool opened = false;
    // Call this before the step that opens the menu: the timer fires on the next turn of an event
    // loop and gives up if no popup is open by then. It holds this picker by pointer, so the
    // picker must live until the timer has fired.
    void Arm(UINT pick) {
        QTimer::singleShot(0, [this, pick] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            opened = true;
            // A full pass comes before the pick, so texts holds the whole menu even if the chosen
            // item stands near the top.
            for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QString("-") : action->text());
            for (QAction* action : menu->actions()) {
                // An empty QVariant converts to 0, so without the separator check a pick of 0
                // could match a separator instead of falling through to close().
                if (!action->isSeparator() && action->data().toULongLong() == pick) {
                    // Return triggers the menu's active action, so the wanted item is made active
                    // first.
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                    return;
                }
            }
            // Reached when no item carries the id. Closing the menu lets the code that opened it
            // go on.
            menu->close();
        });
    }
};

// The point is in the target's own coordinates. sendEvent delivers at once, and Qt hands a context
// menu event that a widget ignores on to its parent, so a click on a control can reach the dialog
// as well.
void RightClick(QWidget* target, QPoint at) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &event);
}

}  // namespace

TEST(MessageMap, RoutesThroughTheChainThenTheApplication) {
    DerivedDlg dlg;
    g_app.appCommands = 0;
    // unmappedResult starts at -1 so that the expected 0 must come from SendMessage.
    LRESULT userResult = 0, unmappedResult = -1;
    INT_PTR result = RunModal(dlg, [&](QWidget*) {
        // The Second button is disabled, yet its handler runs, because the message is sent
        // straight to the dialog.
        Command(dlg, IDC_SECOND);   // the class's own map
        Command(dlg, IDC_FIRST);    // the base class's map
        Command(dlg, IDC_NO_TAB);   // both: the class's own entry wins
        Command(dlg, kAppCommand);  // no window entry: the application's map
        Command(dlg, 4321);         // nobody's: ignored, the dialog stays
        userResult = dlg.SendMessage(kUserMessage);
        unmappedResult = dlg.SendMessage(WM_USER + 7);
        // 7 is no button's id, so getting it back shows that none of the commands above had ended
        // the dialog.
        dlg.EndDialog(7);
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(dlg.log, (std::vector<std::string>{"second", "first", "no-tab derived"}));
    EXPECT_EQ(g_app.appCommands, 1);
    EXPECT_EQ(userResult, 42);
    EXPECT_EQ(unmappedResult, 0);
}

TEST(MessageMap, ButtonClickArrivesAsItsCommand) {
    MainDlg dlg;
    INT_PTR result = RunModal(dlg, [&](QWidget*) {
        // A click on the widget tests the path from Qt's button to the command, which Command()
        // skips.
        QTest::mouseClick(Control(dlg, IDC_FIRST), Qt::LeftButton);
        QTest::mouseClick(Control(dlg, IDC_SECOND), Qt::LeftButton);  // disabled: no command
        // Comes last because it ends the dialog; no EndDialog call is needed here.
        QTest::mouseClick(Control(dlg, IDCANCEL), Qt::LeftButton);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dlg.log, (std::vector<std::string>{"first"}));
}

// Each row ends a fresh MainDlg in its own way. The expected code alone would not tell the paths
// apart, since all but one give IDCANCEL; viaSysClose adds whether SC_CLOSE passed through
// OnSysCommand. Escape, for one, gives the same code as the close box without that command.
TEST(DialogEnd, EachWayEndsWithItsCode) {
    struct Case {
        const char* name;
        std::function<void(MainDlg&, QWidget*)> act;
        INT_PTR expected;
        bool viaSysClose;  // went through the system's Close command
    };
    // Declared outside the loop because the last row's lambda captures it by reference.
    MenuPicker picker;
    const Case cases[] = {
        {"Escape", [](MainDlg&, QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, IDCANCEL, false},
        {"close box", [](MainDlg&, QWidget* w) { w->close(); }, IDCANCEL, true},
        {"IDOK command", [](MainDlg& d, QWidget*) { Command(d, IDOK); }, IDOK, false},
        {"posted WM_CLOSE", [](MainDlg& d, QWidget*) { d.PostMessage(WM_CLOSE); }, IDCANCEL, false},
        {"DestroyWindow while it runs", [](MainDlg& d, QWidget*) { d.DestroyWindow(); }, IDCANCEL, false},
        {"system menu Close",
         [&picker](MainDlg&, QWidget* w) {
             // Armed before the key press, since Shift+F10 is what opens the menu.
             picker.Arm(SC_CLOSE);
             QTest::keyClick(w, Qt::Key_F10, Qt::ShiftModifier);
         },
         IDCANCEL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainDlg dlg;
        EXPECT_EQ(RunModal(dlg, [&](QWidget* w) { c.act(dlg, w); }), c.expected);
        // Searches the list rather than comparing it whole, so other system commands may occur
        // beside SC_CLOSE.
        const bool sawClose =
            std::find(dlg.sysCommands.begin(), dlg.sysCommands.end(), UINT(SC_CLOSE)) != dlg.sysCommands.end();
        EXPECT_EQ(sawClose, c.viaSysClose);
    }
}

TEST(DialogEnd, EnterClicksTheFocusedButtonOrTheDefaultOne) {
    MainDlg dlg;  // no default button: Enter never ends it as IDOK
    bool stillOpen = false;
    INT_PTR result = RunModal(dlg, [&](QWidget* w) {
        // The focus starts on First, so Return clicks that button and logs "first". The key goes
        // to the focused widget, not to the dialog.
        QTest::keyClick(w->focusWidget(), Qt::Key_Return);
        // Read before EndDialog, which would hide the difference between a dialog that stayed open
        // and one that Enter had closed.
        stillOpen = w->isVisible();
        dlg.EndDialog(5);
    });
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(dlg.log, (std::vector<std::string>{"first"}));

    // The counterpart with a default button: the key is sent to the dialog itself and ends it as
    // IDOK.
    BoxDlg box;
    EXPECT_EQ(RunModal(box, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); }), IDOK);
}

TEST(WindowText, IsTheControlsCaptionOrTheDialogsTitle) {
    MainDlg dlg;
    RunModal(dlg, [&](QWidget* w) {
        CWnd* first = dlg.GetDlgItem(IDC_FIRST);
        // Set through the CWnd, then read back both through the CWnd and from the Qt button, so a
        // text kept in only one of them would fail.
        first->SetWindowText("Renamed");
        CString text;
        first->GetWindowText(text);
        EXPECT_EQ(text.str(), "Renamed");
        EXPECT_EQ(qobject_cast<QPushButton*>(Control(dlg, IDC_FIRST))->text().toStdString(), "Renamed");
        const QString title = w->windowTitle();
        // The lambda is called on the spot, just to give the CString a place to live inside the
        // expectation.
        EXPECT_EQ(title.toStdString(), [&] {
            CString t;
            dlg.GetWindowText(t);
            return t.str();
        }());
        dlg.SetWindowText("New title");
        EXPECT_EQ(w->windowTitle().toStdString(), "New title");
        dlg.EndDialog(IDOK);
    });
}

// A control that GetDlgItem does not find is a null CWnd*, and callers of the
// class library take its handle without looking. The pointer comes through
// a volatile so the compiler cannot see that it is null.
TEST(WindowHandle, SafeHwndOfANullWindowIsNull) {
    MainDlg dlg;
    EXPECT_EQ(dlg.GetSafeHwnd(), nullptr);  // before DoModal there is no window
    RunModal(dlg, [&](QWidget*) {
        CWnd* volatile missing = dlg.GetDlgItem(4321);
        // A failed ASSERT leaves only the lambda. EndDialog is then skipped, and the watchdog
        // closes the dialog.
        ASSERT_EQ(missing, nullptr);
        EXPECT_EQ(missing->GetSafeHwnd(), nullptr);
        EXPECT_EQ(CWnd::GetSafeHwnd(missing), nullptr);
        CWnd* first = dlg.GetDlgItem(IDC_FIRST);
        ASSERT_NE(first, nullptr);
        // The CWnd and the plain Win32 call must agree on one handle, or code that mixes the two
        // styles would address different windows.
        EXPECT_EQ(first->GetSafeHwnd(), ::GetDlgItem(dlg.m_hWnd, IDC_FIRST));
        EXPECT_EQ(CWnd::GetSafeHwnd(&dlg), dlg.m_hWnd);
        EXPECT_NE(dlg.GetSafeHwnd(), nullptr);
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.GetSafeHwnd(), nullptr);  // destroyed when DoModal returned
}

TEST(DialogEnd, MissingTemplateGivesMinusOne) {
    // No template has this id. DoModal is called directly because no loop starts and a RunModal
    // action would have nothing to act on.
    CDialog dlg(9999);
    EXPECT_EQ(dlg.DoModal(), -1);
}

// Follows one counter. After the post it is still 0, after the send 1, and after the loop has
// turned 2, when the posted message arrives behind the sent one.
TEST(Messages, PostIsQueuedSendIsDirect) {
    MainDlg dlg;
    int afterPost = -1, afterSend = -1, afterLoop = -1;
    // Kept outside the lambda so that the handle can be tried again after its window has gone.
    HWND window = nullptr;
    INT_PTR result = RunModal(dlg, [&](QWidget*) {
        window = dlg.GetSafeHwnd();
        EXPECT_TRUE(dlg.PostMessage(kUserMessage));
        afterPost = dlg.userMessages;
        dlg.SendMessage(kUserMessage);
        afterSend = dlg.userMessages;
        QCoreApplication::processEvents();
        afterLoop = dlg.userMessages;
        // Queued for a window that goes first: dropped.
        dlg.PostMessage(kUserMessage);
        dlg.EndDialog(IDOK);
    });
    // Gives a message still queued for the dead window its chance to arrive. If it did,
    // userMessages would be 3 instead of 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(afterPost, 0);
    EXPECT_EQ(afterSend, 1);
    EXPECT_EQ(afterLoop, 2);
    EXPECT_EQ(dlg.userMessages, 2);
    EXPECT_FALSE(IsWindow(window));
    // A handle whose window is gone is harmless to use: a send gives 0 and a post reports failure.
    EXPECT_EQ(::SendMessageA(window, kUserMessage, 0, 0), 0);
    EXPECT_FALSE(::PostMessageA(window, kUserMessage, 0, 0));
}

TEST(Messages, CloseQueuedDuringInitEndsTheDialogOnceItRuns) {
    MainDlg dlg;
    // The message is posted before the modal loop runs, so it must wait in the queue. Were it
    // lost, the empty action would leave the dialog open and the result would be kTimedOut.
    dlg.onInit = [&](MainDlg& d) { d.PostMessage(WM_CLOSE); };
    INT_PTR result = RunModal(dlg, [](QWidget*) {});
    EXPECT_EQ(result, IDCANCEL);
}

TEST(SystemMenu, HoldsTheSystemItemsThenTheAppendedOnes) {
    MainDlg dlg;
    MenuPicker picker;
    int countBefore = 0, countAfter = 0, countReverted = 0;
    // Both start at values other than those expected, so a call that was never made cannot pass.
    UINT separatorId = 1, itemId = 0;
    CString itemText;
    bool revertReturnsNull = false;
    dlg.onInit = [&](MainDlg& d) {
        CMenu* menu = d.GetSystemMenu(FALSE);
        ASSERT_NE(menu, nullptr);
        countBefore = menu->GetMenuItemCount();
        CString text;
        ASSERT_TRUE(text.LoadString(IDS_TEST_ITEM));
        // Two entries are appended, taking the count from 3 to 5. Positions count from 0, so the
        // separator is at 5 - 2 = 3 and the item at 5 - 1 = 4.
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, kCustomSysCommand, text);
        countAfter = menu->GetMenuItemCount();
        separatorId = menu->GetMenuItemID(countAfter - 2);
        itemId = menu->GetMenuItemID(countAfter - 1);
        // Looks the text up by command id, while the two lines before go by position; both must
        // find the same entry.
        menu->GetMenuString(kCustomSysCommand, itemText, MF_BYCOMMAND);
    };
    INT_PTR result = RunModal(dlg, [&](QWidget* w) {
        picker.Arm(kCustomSysCommand);
        RightClick(w, QPoint(2, 2));  // the background
        // TRUE throws the changes away and returns null. The next call with FALSE gets a menu
        // again, back at its 3 system items.
        revertReturnsNull = dlg.GetSystemMenu(TRUE) == nullptr;
        countReverted = dlg.GetSystemMenu(FALSE)->GetMenuItemCount();
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(countBefore, 3);
    EXPECT_EQ(countAfter, 5);
    EXPECT_EQ(separatorId, 0u);
    EXPECT_EQ(itemId, kCustomSysCommand);
    EXPECT_EQ(itemText, "&Test item...");
    EXPECT_TRUE(picker.opened);
    EXPECT_EQ(picker.texts, (QStringList{"&Move", "-", "&Close\tAlt+F4", "-", "&Test item..."}));
    // The whole list is compared, so choosing the item must send its command exactly once and no
    // other.
    EXPECT_EQ(dlg.sysCommands, (std::vector<UINT>{kCustomSysCommand}));
    EXPECT_TRUE(revertReturnsNull);
    EXPECT_EQ(countReverted, 3);
}

TEST(SystemMenu, RightClickOnAControlDoesNotOpenIt) {
    MainDlg dlg;
    MenuPicker picker;
    RunModal(dlg, [&](QWidget*) {
        picker.Arm(0);
        RightClick(Control(dlg, IDC_FIRST), QPoint(3, 3));
        // Lets the picker's timer fire while the dialog is still up. With no popup open it returns
        // early and opened stays false.
        QCoreApplication::processEvents();
        dlg.EndDialog(IDOK);
    });
    EXPECT_FALSE(picker.opened);

    CDialog plain(IDD_TEST_PLAIN);  // no system menu at all
    // A marker that is never dereferenced. It makes sure the null checked below was returned by
    // GetSystemMenu.
    CMenu* menu = reinterpret_cast<CMenu*>(1);
    RunModal(plain, [&](QWidget*) {
        menu = plain.GetSystemMenu(FALSE);
        plain.EndDialog(IDOK);
    });
    EXPECT_EQ(menu, nullptr);
}

// Opens the box from inside a click handler of the main dialog, so one modal loop runs within the
// other. The states are read three times over: in the box's lambda, after the box has closed, and
// after both dialogs have gone.
TEST(Modal, NestedBoxDisablesItsOwnerAndCentresOverIt) {
    MainDlg dlg;
    BoxDlg box;
    g_app.m_pMainWnd = &dlg;
    // Each flag starts as the opposite of what is expected, so a lambda that never ran would fail
    // the test.
    BOOL ownerEnabledDuring = TRUE, firstEnabledDuring = FALSE, secondEnabledDuring = TRUE;
    QPoint ownerCentre, boxCentre;
    QString labelText;
    bool focusOnOk = false;
    INT_PTR boxResult = 0;
    HWND boxWindow = nullptr;
    dlg.onFirst = [&] {
        boxResult = RunModal(box, [&](QWidget* w) {
            boxWindow = box.GetSafeHwnd();
            ownerEnabledDuring = dlg.IsWindowEnabled();
            firstEnabledDuring = dlg.GetDlgItem(IDC_FIRST)->IsWindowEnabled();
            secondEnabledDuring = dlg.GetDlgItem(IDC_SECOND)->IsWindowEnabled();
            ownerCentre = qv::WidgetFromHwnd(dlg.GetSafeHwnd())->frameGeometry().center();
            boxCentre = w->frameGeometry().center();
            labelText = static_cast<QLabel*>(Control(box, IDC_PLAIN_LABEL))->text();
            focusOnOk = w->focusWidget() != nullptr && w->focusWidget() == Control(box, IDOK);
            w->close();
        });
    };
    BOOL ownerEnabledAfter = FALSE, secondEnabledAfter = TRUE;
    INT_PTR result = RunModal(dlg, [&](QWidget*) {
        // Returns only when the nested box has closed, because OnFirst runs the box's loop. The
        // two reads that follow therefore see the state after it.
        Command(dlg, IDC_FIRST);
        ownerEnabledAfter = dlg.IsWindowEnabled();
        secondEnabledAfter = dlg.GetDlgItem(IDC_SECOND)->IsWindowEnabled();
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(boxResult, IDCANCEL);
    EXPECT_FALSE(ownerEnabledDuring);
    EXPECT_TRUE(firstEnabledDuring);  // the controls keep their own states
    EXPECT_FALSE(secondEnabledDuring);
    EXPECT_TRUE(ownerEnabledAfter);
    EXPECT_FALSE(secondEnabledAfter);
    // Halving a width or height to a whole pixel can move a centre by one on each axis, hence the
    // tolerance of 2.
    EXPECT_LE((ownerCentre - boxCentre).manhattanLength(), 2);
    EXPECT_EQ(labelText, "Tom & Jerry");
    EXPECT_TRUE(focusOnOk);
    EXPECT_FALSE(IsWindow(boxWindow));
    EXPECT_EQ(g_app.m_pMainWnd, nullptr);  // the main window has been destroyed
}

TEST(Layout, DialogUnitsComeFromTheFontsBaseUnits) {
    // Without this font Qt would substitute another, and the sizes below would be worked out from
    // different metrics.
    ASSERT_TRUE(QFontDatabase::hasFamily("Liberation Sans"));
    QFont font("Liberation Sans");
    font.setPixelSize(11);  // 8 points at 96 dpi
    const QFontMetrics metrics(font);
    // The Win32 rule for the average character width: the 52 letters' advance halved twice over,
    // with rounding. An advance of 312 gives 312 / 26 = 12, then (12 + 1) / 2 = 6.
    const int baseX = (metrics.horizontalAdvance("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") / 26 + 1) / 2;
    const int baseY = metrics.height();
    // A horizontal unit is a quarter of baseX and a vertical one an eighth of baseY; the 2 and the
    // 4 round to the nearest pixel. With a baseX of 6, px(50) is 302 / 4 = 75; with a baseY of 13,
    // py(14) is 186 / 8 = 23.
    auto px = [&](int v) { return (v * baseX + 2) / 4; };
    auto py = [&](int v) { return (v * baseY + 4) / 8; };

    MainDlg dlg;
    QSize client, minimum, maximum;
    QRect first, cancel;
    QString family;
    QPoint centre;
    bool hiddenIsHidden = false;
    bool buddyIsCancel = false;
    RunModal(dlg, [&](QWidget* w) {
        client = w->size();
        minimum = w->minimumSize();
        maximum = w->maximumSize();
        first = Control(dlg, IDC_FIRST)->geometry();
        cancel = Control(dlg, IDCANCEL)->geometry();
        // QFontInfo tells the font in use, whereas QFont::family() would only repeat the one asked
        // for.
        family = QFontInfo(w->font()).family();
        centre = w->geometry().center();
        hiddenIsHidden = Control(dlg, IDC_HIDDEN)->isHidden();
        buddyIsCancel = static_cast<QLabel*>(Control(dlg, IDC_LABEL))->buddy() == Control(dlg, IDCANCEL);
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(family, "Liberation Sans");
    EXPECT_EQ(client, QSize(px(160), py(80)));
    EXPECT_EQ(minimum, client);  // fixed size
    EXPECT_EQ(maximum, client);
    EXPECT_EQ(first, QRect(px(10), py(10), px(50), py(14)));
    EXPECT_EQ(cancel, QRect(px(100), py(60), px(50), py(14)));
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((centre - screenCentre).manhattanLength(), 2);
    EXPECT_TRUE(hiddenIsHidden);
    EXPECT_TRUE(buddyIsCancel);  // the label's mnemonic moves to the next control
}

// Where the layer draws the frame itself (Wayland): a title bar of its own
// with the title and a close box only, above the template's client area, on
// a window that asks the window system for no frame.
TEST(OwnTitleBar, HoldsTitleAndCloseBoxAboveTheUnchangedClientArea) {
    // Measured first, with the switch still off, as the layout to compare the second dialog with.
    MainDlg plain;  // framed by the window system
    QRect plainFirst;
    QSize plainSize;
    RunModal(plain, [&](QWidget* w) {
        plainSize = w->size();
        plainFirst = Control(plain, IDC_FIRST)->geometry();
        plain.EndDialog(IDOK);
    });
    qv::testing::SetOwnTitleBar(true);
    // Turns the switch off again even when an ASSERT leaves the test early. It is declared before
    // dlg, so dlg is destroyed first.
    struct Reset {
        ~Reset() { qv::testing::SetOwnTitleBar(false); }
    } reset;
    MainDlg dlg;
    MenuPicker picker;
    Qt::WindowFlags flags;
    QSize whole, barSize;
    QPoint barAt;
    QRect first;
    RECT clientRect{};
    int buttons = 0;
    INT_PTR result = RunModal(dlg, [&](QWidget* w) {
        flags = w->windowFlags();
        whole = w->size();
        first = Control(dlg, IDC_FIRST)->geometry();
        ::GetClientRect(dlg.GetSafeHwnd(), &clientRect);
        QWidget* bar = nullptr;
        for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // The template's controls have window handles and the bar has none, which is how it is
            // told from them.
            if (qv::HwndFromWidget(child) == nullptr) bar = child;
        }
        ASSERT_NE(bar, nullptr);
        barAt = bar->pos();
        barSize = bar->size();
        const auto boxes = bar->findChildren<QAbstractButton*>();
        buttons = static_cast<int>(boxes.size());
        // Closes the menu without choosing, so the close box below accounts for the only entry in
        // sysCommands.
        picker.Arm(0);
        RightClick(bar, QPoint(bar->width() / 2, bar->height() / 2));  // the system menu
        ASSERT_EQ(boxes.size(), 1);
        QTest::mouseClick(boxes[0], Qt::LeftButton);  // the close box
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dlg.sysCommands, (std::vector<UINT>{SC_CLOSE}));  // as the window manager's close box
    EXPECT_TRUE(picker.opened);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(buttons, 1);
    const int top = barSize.height();
    EXPECT_GE(top, 20);
    EXPECT_EQ(barAt, QPoint(0, 0));
    EXPECT_EQ(barSize.width(), whole.width());
    // The client area keeps the template's size and layout, below the bar.
    EXPECT_EQ(clientRect.right, whole.width());
    EXPECT_EQ(clientRect.bottom, whole.height() - top);
    EXPECT_EQ(plainSize, QSize(clientRect.right, clientRect.bottom));
    // Control positions count from the top of the whole widget, so the bar moves them down by its
    // height. With a bar of 24, a control at y 16 would lie at y 40.
    EXPECT_EQ(first, plainFirst.translated(0, top));
}

TEST(Focus, FirstUsableTabStopThenTemplateOrder) {
    MainDlg dlg;
    // The widgets go with the dialog: read their texts while it runs.
    auto textOf = [](QWidget* w) { return w ? static_cast<QPushButton*>(w)->text() : QString("(none)"); };
    QString initial, afterTab, afterBackTab;
    RunModal(dlg, [&](QWidget* w) {
        initial = textOf(w->focusWidget());
        // The focused widget is asked for anew before each key, since the previous key has moved
        // the focus.
        QTest::keyClick(w->focusWidget(), Qt::Key_Tab);  // skips the hidden and the non-tab-stop buttons
        afterTab = textOf(w->focusWidget());
        QTest::keyClick(w->focusWidget(), Qt::Key_Backtab);
        afterBackTab = textOf(w->focusWidget());
        dlg.EndDialog(IDOK);
    });
    // The disabled "Second" comes first in the template.
    EXPECT_EQ(initial, "&First");
    EXPECT_EQ(afterTab, "Cancel");
    EXPECT_EQ(afterBackTab, "&First");
}

TEST(MessageBoxes, HookAnswersInsteadOfTheBox) {
    HWND seenOwner = reinterpret_cast<HWND>(1);
    // Copies, because the hook gets plain pointers and the checks come after the call.
    std::string seenText, seenCaption;
    UINT seenType = 0;
    qv::testing::SetMessageBoxHook([&](HWND owner, const char* text, const char* caption, UINT type) {
        seenOwner = owner;
        seenText = text;
        seenCaption = caption;
        seenType = type;
        return IDCANCEL;
    });
    // A box with only an OK button cannot answer IDCANCEL, so this result must be the hook's.
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OK | MB_ICONERROR), IDCANCEL);
    // The hook refers to locals of this test and must be gone before they are.
    qv::testing::SetMessageBoxHook(nullptr);
    EXPECT_EQ(seenOwner, nullptr);
    EXPECT_EQ(seenText, "text");
    EXPECT_EQ(seenCaption, "caption");
    EXPECT_EQ(seenType, UINT(MB_OK | MB_ICONERROR));
}

TEST(MessageBoxes, RealBoxShowsTextAndCaption) {
    struct Case {
        UINT type;
        Qt::Key key;
        int expected;
        int buttons;
    };
    const Case cases[] = {
        {MB_OK, Qt::Key_Return, IDOK, 1},
        {MB_OK, Qt::Key_Escape, IDOK, 1},
        {MB_OKCANCEL, Qt::Key_Escape, IDCANCEL, 2},
        {MB_YESNO, Qt::Key_Return, IDYES, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        QString title, text;
        int buttons = 0;
        bool plain = false;
        // Queued first, because MessageBoxA does not return until its box is answered; the timer
        // fires inside the box's own loop.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            title = box->windowTitle();
            text = box->text();
            // With plain text the <b> tags are shown as typed. Qt's automatic format could take
            // them for markup.
            plain = box->textFormat() == Qt::PlainText;
            buttons = static_cast<int>(box->buttons().size());
            // Comes last, since the key closes the box and everything else has to be read before
            // that.
            QTest::keyClick(box, c.key);
        });
        EXPECT_EQ(MessageBoxA(nullptr, "<b>Device</b> failed", "Sound Error", c.type), c.expected);
        EXPECT_EQ(title, "Sound Error");
        EXPECT_EQ(text, "<b>Device</b> failed");
        EXPECT_TRUE(plain);
        EXPECT_EQ(buttons, c.buttons);
    }
}

TEST(Metrics, IconSizesAndScreen) {
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
    EXPECT_EQ(GetSystemMetrics(SM_CYICON), 32);
    EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), 16);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), QGuiApplication::primaryScreen()->geometry().width());
}

TEST(Strings, LoadStringFindsTheTableEntryOrNothing) {
    // Starts with a text so that the failed load is seen to empty the string, not just to leave it
    // alone.
    CString text("stale");
    EXPECT_TRUE(text.LoadString(IDS_TEST_ITEM));
    EXPECT_EQ(text, "&Test item...");
    EXPECT_FALSE(text.LoadString(4444));
    EXPECT_TRUE(text.IsEmpty());
}

TEST(Iconic, MinimisedDialogShowsNoControlsUntilRestored) {
    MainDlg dlg;
    bool iconic = false, firstHiddenWhileIconic = false, firstBack = false, hiddenStaysHidden = false;
    QString focusBack;
    RunModal(dlg, [&](QWidget* w) {
        w->showMinimized();
        iconic = dlg.IsIconic();
        firstHiddenWhileIconic = Control(dlg, IDC_FIRST)->isHidden();
        w->showNormal();
        firstBack = !Control(dlg, IDC_FIRST)->isHidden();
        // Restoring must bring back only what minimising hid. A control hidden from the start
        // stays hidden.
        hiddenStaysHidden = Control(dlg, IDC_HIDDEN)->isHidden();
        // Hiding the focused button takes its focus away, so the restore has to give it back. If
        // something other than a push button has it, focusBack stays empty and the last check
        // fails.
        if (auto* button = qobject_cast<QPushButton*>(w->focusWidget())) focusBack = button->text();
        dlg.EndDialog(IDOK);
    });
    EXPECT_TRUE(iconic);
    EXPECT_TRUE(firstHiddenWhileIconic);
    EXPECT_TRUE(firstBack);
    EXPECT_TRUE(hiddenStaysHidden);
    EXPECT_EQ(focusBack, "&First");
}
