// The application in the accessible tree: known to assistive tools by its
// display name, not by the application id that Qt's application name holds.
#include "afxsurface.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>

namespace {

QString& DisplayName() {
    static QString name;
    return name;
}

class NamedApplication : public QAccessibleApplication {
public:
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && !DisplayName().isEmpty()) return DisplayName();
        return QAccessibleApplication::text(t);
    }
};

QAccessibleInterface* ApplicationFactory(const QString&, QObject* object) {
    if (object == nullptr || object != QCoreApplication::instance()) return nullptr;
    return new NamedApplication;
}

}  // namespace

void qv::SetApplicationDisplayName(const char* name) {
    DisplayName() = QString::fromUtf8(name != nullptr ? name : "");
    static const bool installed = (QAccessible::installFactory(&ApplicationFactory), true);
    (void)installed;
    // An interface made before the factory was installed would keep the old name.
    QObject* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(application);
    if (made != nullptr && dynamic_cast<NamedApplication*>(made) == nullptr) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
        QAccessible::queryAccessibleInterface(application);
    }
}
