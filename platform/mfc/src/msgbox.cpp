// The message box: a modal box over its owner, or the test hook's answer.
#include "afxtesting.h"
#include "window_record.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include <utility>

namespace {
qv::testing::MessageBoxHook& Hook() {
    static qv::testing::MessageBoxHook hook;
    return hook;
}

// The box sizes itself to its text alone; a short text under a longer caption
// would have the window manager cut the caption short. Room for the caption
// and the title bar's buttons keeps it whole.
void KeepCaptionVisible(QMessageBox& box) {
    const int captionWidth = QFontMetrics(box.font()).horizontalAdvance(box.windowTitle()) + 120;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                      1, grid->columnCount());
    }
}
}  // namespace

void qv::testing::SetMessageBoxHook(MessageBoxHook hook) {
    Hook() = std::move(hook);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    if (Hook()) return Hook()(owner, text, caption, type);
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return 0;

    QMessageBox box;
    box.setWindowTitle(QString::fromUtf8(caption ? caption : "Error"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromUtf8(text ? text : ""));
    switch (type & 0xF0) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case 0x20:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }

    // The buttons of each kind of box, with the result each gives; the
    // last one is what Escape and the close box give.
    struct Choice {
        QMessageBox::StandardButton button;
        int result;
    };
    std::vector<Choice> choices;
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case 2:
        choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case 3:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
        break;
    case 5:
        choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    default:
        choices = {{QMessageBox::Ok, IDOK}};
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices) buttons |= c.button;
    box.setStandardButtons(buttons);
    box.setDefaultButton(choices.front().button);
    box.setEscapeButton(choices.back().button);
    KeepCaptionVisible(box);

    // The owner's window is disabled while the box runs, as the system does.
    HWND__* record = qv::detail::LiveRecord(owner);
    while (record != nullptr && record->parent != nullptr) record = qv::detail::LiveRecord(record->parent);
    QWidget* ownerWidget = record ? record->widget.data() : nullptr;
    if (ownerWidget != nullptr) {
        box.winId();
        if (QWindow* ownerWindow = ownerWidget->windowHandle()) box.windowHandle()->setTransientParent(ownerWindow);
    }
    const BOOL ownerWasDisabled = record ? EnableWindow(record, FALSE) : TRUE;
    box.exec();
    if (record != nullptr && qv::detail::LiveRecord(record) && !ownerWasDisabled) EnableWindow(record, TRUE);

    QAbstractButton* clicked = box.clickedButton();
    for (const Choice& c : choices) {
        if (clicked != nullptr && clicked == box.button(c.button)) return c.result;
    }
    return choices.back().result;
}
