// The process entry: the application object's start-up and message loop.
#include "afxsurface.h"
#include "afxwin.h"
#include "environment.h"
#include "surface.h"
#include "qv_product.h"

#include <QApplication>
#include <QFileInfo>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {
bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The program stores nothing. The sound server's client library makes the
// user's cookie file when there is none; a cookie it has just made up would
// authorise nothing (a local server trusts its own user over its socket), so
// in that case it is made up in memory: read from the random device. (The
// library, like the shells, takes an empty variable for one not set.)
void KeepSoundCookieInMemory() {
    if (qv::EnvValue("PULSE_COOKIE") != nullptr) return;
    const char* home = qv::EnvValue("HOME");
    const char* config = qv::EnvValue("XDG_CONFIG_HOME");
    std::string configHome = config != nullptr ? config : home != nullptr ? std::string(home) + "/.config" : "";
    if (configHome.empty() || Exists(configHome + "/pulse/cookie")) return;
    if (home != nullptr && Exists(std::string(home) + "/.pulse-cookie")) return;
    ::setenv("PULSE_COOKIE", "/dev/urandom", 1);
}

// Qt's Wayland client (6.4) can hang for good in its own teardown. The main
// thread prepares each read of the display for Qt's event thread; when the
// teardown stops that thread just after such a hand-over, the thread leaves
// without cancelling the read, Qt's second event thread (frame events) then
// waits in its own read for that reader, and the teardown waits for it. Once
// the application has ended, what is left (the windows, the sound stream, the
// session bus's objects, the OSC socket) goes with the process's connections,
// so on Wayland the process ends there.
[[noreturn]] void EndWithoutWindowingTeardown(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}
}  // namespace

int main(int, char** argv) {
    // The program runs all day and reads files of megabytes one after the
    // other. glibc raises its threshold for giving a block a mapping of its
    // own each time such a block is freed; later ones then come from the
    // heap, and the holes they leave between smaller blocks are never given
    // back (28 kB more resident memory for each file loaded). A fixed
    // threshold keeps every large block a mapping of its own, returned to the
    // system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    KeepSoundCookieInMemory();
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
    // The desktop knows the program by its application id: Qt's application
    // name is the class part of the windows' WM_CLASS (its instance part is
    // the executable's name) and the desktop file name is the Wayland app id,
    // so docks group the windows under the desktop entry of that name.
    QCoreApplication::setApplicationName(QStringLiteral(QV_APP_ID));
    QGuiApplication::setDesktopFileName(QStringLiteral(QV_APP_ID));
    // People (and their screen readers) know it by its desktop entry's name.
    qv::SetApplicationDisplayName(QV_APP_NAME);

    // Other ways to press the buttons and to see their state.
    qv::surface::Start();

    const int code = app->InitInstance() ? app->Run() : app->ExitInstance();
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) EndWithoutWindowingTeardown(code);
    return code;
}
