// The process entry: the application object's start-up and message loop.
#include "afxwin.h"

#include <QApplication>
#include <QFileInfo>

#include <string>

int main(int, char** argv) {
    // Qt is given only the program's name: the command line changes nothing.
    static char name[] = "quorvel";
    static char* args[] = {argv != nullptr && argv[0] != nullptr ? argv[0] : name, nullptr};
    static int argc = 1;
    QApplication application(argc, args);
    // The application's windows end it, not the last window that closes.
    QApplication::setQuitOnLastWindowClosed(false);

    CWinApp* app = AfxGetApp();
    if (app == nullptr) return 1;

    // Without a name of its own the application is named after its executable.
    static std::string baseName;
    if (app->m_pszAppName == nullptr) {
        baseName = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
        app->m_pszAppName = baseName.c_str();
    }
    QCoreApplication::setApplicationName(QString::fromUtf8(app->m_pszAppName));

    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}
