// CFileDialog: the open and save dialog, Qt's own widget dialog so that it
// behaves the same everywhere and can be driven from the keyboard.
#include "afxdlgs.h"
#include "afxsurface.h"
#include "window_record.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPixmapCache>
#include <QFileInfo>
#include <QSettings>
#include <QWindow>

#include <memory>
#include <optional>

#include <unistd.h>

namespace {

// A prompt's answer given beforehand (a dropped file), for the next prompt only.
std::optional<std::string> g_nextAnswer;

// "Description|*.a;*.b|Other|*.c||" as the dialog's name filters.
QStringList NameFilters(const std::string& filter) {
    QStringList parts = QString::fromUtf8(filter).split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty() && parts[i + 1].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns);
    }
    return filters;
}

// Takes `chosen` as the file chosen: its bytes, and the current directory at
// its folder unless the flags keep it. False when it cannot be taken.
bool TakeChosenFile(const QString& chosen, DWORD flags, CString* pathName) {
    // Back to the file system's bytes. (Names that are not valid in the
    // locale's encoding are not listed by the dialog, so cannot be chosen.)
    const QString path = QFileInfo(chosen).absoluteFilePath();
    const QByteArray encoded = QFile::encodeName(path);
    *pathName = CString(encoded.constData(), static_cast<int>(encoded.size()));
    if (!(flags & OFN_NOCHANGEDIR)) {
        // Like the system's open dialog, leave the current directory at the file's folder.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        if (::chdir(folder.constData()) != 0) {
            // The bare name would be looked up in another folder and could open
            // another file of the same name there: no file was chosen after all.
            pathName->Empty();
            return false;
        }
    }
    return true;
}

}  // namespace

void qv::AnswerNextPrompt(const std::string& path) {
    if (path.empty())
        g_nextAnswer.reset();
    else
        g_nextAnswer = path;
}

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt, LPCTSTR lpszFileName, DWORD dwFlags,
                         LPCTSTR lpszFilter, CWnd* pParentWnd)
    : CDialog(static_cast<UINT>(0), pParentWnd),
      m_bOpenFileDialog(bOpenFileDialog),
      m_defExt(lpszDefExt),
      m_initialName(lpszFileName),
      m_flags(dwFlags),
      m_filter(lpszFilter),
      m_hasFilter(lpszFilter != nullptr && *lpszFilter != '\0') {}

CFileDialog::~CFileDialog() = default;

INT_PTR CFileDialog::DoModal() {
    m_pathName.Empty();
    if (g_nextAnswer) {
        const QString answer = QFile::decodeName(QByteArray::fromStdString(*g_nextAnswer));
        g_nextAnswer.reset();
        // What the dialog itself would refuse to return.
        const QFileInfo file(answer);
        if (file.isDir() || ((m_flags & OFN_FILEMUSTEXIST) && !file.isFile())) return IDCANCEL;
        return TakeChosenFile(answer, m_flags, &m_pathName) ? IDOK : IDCANCEL;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return IDCANCEL;
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's file dialog keeps its history and view in the user's settings
    // (QtProject.conf) when it is destroyed; the program stores nothing. The
    // user settings are pointed below a file, where no one can make them, so
    // they read as empty and are never written. The process keeps no other
    // settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("/dev/null"));

    // Taking the dialog down (its folder model, the thread that reads the
    // folders, its settings) takes 5 to 20 ms: it is left to the event loop,
    // after the caller has acted on the answer, so that a file chosen to be
    // played sounds that much sooner.
    std::unique_ptr<QFileDialog, void (*)(QFileDialog*)> owned(new QFileDialog,
                                                               [](QFileDialog* d) { d->deleteLater(); });
    QFileDialog& dialog = *owned;
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(m_bOpenFileDialog ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // A typed name of a file that does not exist is returned, not refused.
    dialog.setFileMode((m_flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (!m_bOpenFileDialog && !(m_flags & OFN_OVERWRITEPROMPT))
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setDirectory(QDir::currentPath());
    if (m_hasFilter) dialog.setNameFilters(NameFilters(m_filter.str()));
    if (!m_defExt.IsEmpty()) dialog.setDefaultSuffix(QString::fromUtf8(m_defExt.str()));
    if (!m_initialName.IsEmpty()) dialog.selectFile(QFile::decodeName(m_initialName.str().c_str()));

    // Modal over its owner: the parent given, else the main window.
    CWnd* ownerWnd = m_pParentWnd != nullptr ? m_pParentWnd : AfxGetMainWnd();
    HWND__* owner = ownerWnd ? qv::detail::LiveRecord(ownerWnd->m_hWnd) : nullptr;
    while (owner != nullptr && owner->parent != nullptr) owner = qv::detail::LiveRecord(owner->parent);
    if (owner != nullptr && owner->widget != nullptr) {
        dialog.winId();
        owner->widget->winId();
        if (dialog.windowHandle() && owner->widget->windowHandle())
            dialog.windowHandle()->setTransientParent(owner->widget->windowHandle());
    }
    const BOOL ownerWasDisabled = owner ? ::EnableWindow(owner, FALSE) : TRUE;
    const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    // Each dialog draws its icons into Qt's pixmap cache under keys of its own
    // icons, which no later dialog asks for again: 20 kB a prompt that stayed
    // until the cache's 10 MB were full (an hour's soak grew by 0.6 MB a
    // minute). They go with the dialog; the console's own redraw once.
    QPixmapCache::clear();
    if (owner != nullptr && qv::detail::LiveRecord(owner) && !ownerWasDisabled) {
        ::EnableWindow(owner, TRUE);
        if (owner->widget) owner->widget->activateWindow();
    }
    if (!chosen) return IDCANCEL;
    return TakeChosenFile(dialog.selectedFiles().first(), m_flags, &m_pathName) ? IDOK : IDCANCEL;
}

CString CFileDialog::GetPathName() const {
    return m_pathName;
}

CString CFileDialog::GetFileName() const {
    const std::string& path = m_pathName.str();
    const std::size_t slash = path.rfind('/');
    return CString(slash == std::string::npos ? path : path.substr(slash + 1));
}

CString CFileDialog::GetFileExt() const {
    const std::string name = GetFileName().str();
    const std::size_t dot = name.rfind('.');
    return CString(dot == std::string::npos ? std::string() : name.substr(dot + 1));
}
