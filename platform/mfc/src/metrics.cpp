// System metrics: the standard icon sizes and the primary screen.
#include "windows.h"

#include <QGuiApplication>
#include <QScreen>

// Icon sizes are fixed and need no application, so DrawIcon can rely on 32. Screen sizes are 0
// until a QGuiApplication exists, and are in Qt's device-independent pixels: 3840 wide at scale 2
// gives 1920.
int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return 0;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return 0;
        QRect geometry = screen->geometry();
        return index == SM_CXSCREEN ? geometry.width() : geometry.height();
    }
    default:
        return 0;
    }
}
