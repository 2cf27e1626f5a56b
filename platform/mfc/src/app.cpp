// CWinApp: the one application object, its message loop and its resources.
#include "window_record.h"

#include <QApplication>
#include <QStyleFactory>

namespace {
// Set by the CWinApp constructor, so the last object constructed is the one AfxGetApp returns.
CWinApp* g_app = nullptr;
bool g_running = false;  // Run's loop is running
}  // namespace

// Outside Run this does nothing, so a main window that goes earlier does not quit the application.
void qv::detail::MainWindowDestroyed() {
    if (g_running) QCoreApplication::quit();
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
ON_COMMAND(ID_HELP, OnHelp)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName) {
    if (lpszAppName != nullptr) {
        m_appName = lpszAppName;
        // Points into m_appName's own copy, so the caller's buffer may go; changing m_appName
        // would leave this pointer stale.
        m_pszAppName = m_appName;
    }
    g_app = this;
}

CWinApp::~CWinApp() {
    // A later CWinApp may have taken the place; it stays registered.
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::Run() {
    // Without a main window, no MainWindowDestroyed call would end the loop.
    if (QCoreApplication::instance() == nullptr || m_pMainWnd == nullptr) return ExitInstance();
    g_running = true;
    QCoreApplication::exec();
    g_running = false;
    // The exit code is ExitInstance's; exec's result is dropped.
    return ExitInstance();
}

int CWinApp::ExitInstance() {
    return 0;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    return ::LoadIconA(m_hInstance, MAKEINTRESOURCE(nIDResource));
}

HICON CWinApp::LoadIcon(LPCTSTR lpszResourceName) const {
    return ::LoadIconA(m_hInstance, lpszResourceName);
}

void CWinApp::OnHelp() {}

BOOL CWinApp::Enable3dControlsStatic() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return FALSE;
    QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
    if (style == nullptr) return FALSE;
    // QApplication takes ownership of the style, so it is not deleted here.
    QApplication::setStyle(style);
    return TRUE;
}

CWinApp* AfxGetApp() {
    return g_app;
}

CWnd* AfxGetMainWnd() {
    return g_app ? g_app->m_pMainWnd : nullptr;
}
