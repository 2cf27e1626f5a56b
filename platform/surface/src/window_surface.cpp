// The main window's buttons: tooltips and accessible descriptions from the
// table and its texts, and a file dropped on a button that loads a slot,
// taken as the answer to the prompt that the button's own press opens.
#include "window_surface.h"

#include "actions.h"

#include "afxqt.h"
#include "afxsurface.h"
#include "afxwin.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <optional>

#include <unistd.h>

namespace qv::surface {
namespace {

// The buttons that take a dropped file as their prompt's answer.
bool LoadsSlot(const Action& action) {
    return action.takesDrop;
}

// Whether a URL's host is this machine: another machine's file:// URL would
// read as a path here ("//host/path" is "/host/path" on this system).
bool IsThisHost(const QString& host) {
    if (host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 &&
           host.compare(QString::fromLocal8Bit(name), Qt::CaseInsensitive) == 0;
}

// The one local file a drop carries, as the prompt would return it; none for
// several things, something that is not a local file, or a folder.
std::optional<QString> DroppedFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile() || !IsThisHost(urls.front().host())) return std::nullopt;
    QUrl url = urls.front();
    url.setHost(QString());  // "file://localhost/x" is "/x", not "//localhost/x"
    const QFileInfo file(url.toLocalFile());
    if (!file.isFile()) return std::nullopt;
    return file.absoluteFilePath();
}

class WindowSurface : public QObject {
public:
    WindowSurface(const Table& table, QObject* owner) : QObject(owner), m_table(table) {
        m_watch = WatchState([this](const State& state) { Show(state); });
        // A new main window is shown before the state need change (a console
        // like the last one): it is dressed when it shows.
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~WindowSurface() override { StopWatching(m_watch); }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
            if (target->isWidgetType() && target == WidgetFromHwnd(MainWindow())) Show(CurrentState());
            return false;
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            break;
        default:
            return false;
        }
        const std::optional<std::size_t> action = LoaderOf(target);
        if (!action) return false;
        auto* drop = static_cast<QDropEvent*>(event);
        const std::optional<QString> file = Takes(*action, drop);
        if (!file) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);  // the file stays where it is
        drop->accept();
        if (event->type() == QEvent::Drop) Load(*action, *file);
        return true;
    }

private:
    const Table& m_table;
    int m_watch = 0;

    QWidget* Button(HWND main, const Action& action) const {
        return main != nullptr ? WidgetFromHwnd(::GetDlgItem(main, action.controlId)) : nullptr;
    }

    std::optional<std::size_t> LoaderOf(QObject* target) const {
        HWND main = MainWindow();
        if (main == nullptr || !target->isWidgetType()) return std::nullopt;
        for (std::size_t i = 0; i < m_table.count; ++i)
            if (LoadsSlot(m_table.actions[i]) && Button(main, m_table.actions[i]) == target) return i;
        return std::nullopt;
    }

    // The file a drag brings to the action's button, if the button would take it now.
    std::optional<QString> Takes(std::size_t action, const QDropEvent* drop) const {
        if (!(drop->possibleActions() & Qt::CopyAction)) return std::nullopt;
        const State state = CurrentState();
        if (action >= state.pressable.size() || !state.pressable[action]) return std::nullopt;
        return DroppedFile(drop->mimeData());
    }

    void Load(std::size_t action, const QString& file) {
        AnswerNextPrompt(QFile::encodeName(file).toStdString());
        Press(action);
        AnswerNextPrompt({});  // not left for a later prompt if the press was refused
    }

    // The buttons as the state stands: each says what it does, and a slot's
    // buttons name the file the slot holds.
    void Show(const State& state) {
        HWND main = MainWindow();
        for (std::size_t i = 0; i < m_table.count; ++i) {
            const Action& action = m_table.actions[i];
            QWidget* button = Button(main, action);
            if (button == nullptr) continue;
            QString file;
            if (action.text >= 0 && static_cast<std::size_t>(action.text) < state.texts.size())
                file = QFile::decodeName(QByteArray::fromStdString(state.texts[action.text]));
            QString description = QString::fromUtf8(action.description != nullptr ? action.description : "");
            if (!file.isEmpty()) description += QStringLiteral("; the slot holds %1").arg(file);
            if (button->accessibleDescription() != description) button->setAccessibleDescription(description);
            // An empty slot shows no tooltip: the label says what the button does.
            if (action.text >= 0 && button->toolTip() != file) button->setToolTip(file);
            if (LoadsSlot(action) && !button->acceptDrops()) button->setAcceptDrops(true);
        }
    }
};

}  // namespace

void WatchMainWindow(const Table& table, QObject* owner) {
    if (owner != nullptr && QCoreApplication::instance() != nullptr) new WindowSurface(table, owner);
}

}  // namespace qv::surface
