// The desktop's way to run a program's actions: GLib's action group
// interface (what `gapplication action` and desktop shortcuts call) and the
// freedesktop application interface, exported with GLib's own D-Bus code,
// which speaks org.gtk.Actions exactly as every GNOME program does. (Qt's
// D-Bus module cannot send the empty type signature with which that
// interface describes an action without a parameter.) Qt runs GLib's main
// loop on Linux, so the bus's calls arrive on the GUI thread between events.
// Every action is stateless and takes no parameter. A call is answered at
// once and its press runs afterwards from Qt's event loop, as the OSC
// surface does, so a press that opens a modal box never blocks the caller
// or runs another call inside its handler.
#include "dbus_actions.h"

#include "actions.h"
#include "afxqt.h"
#include "environment.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

#include <errno.h>

// GLib's headers name a struct member "signals", which Qt's keywords would rewrite.
#undef signals
#include <gio/gio.h>

namespace qv::surface {
namespace {

constexpr char kApplicationInterface[] =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='Open'><arg type='as' name='uris' direction='in'/><arg type='s' name='hint' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' name='action_name' direction='in'/>"
    "<arg type='av' name='parameter' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// The console comes to the front; a box it runs, in front of it.
void RaiseWindow() {
    QWidget* window = QApplication::activeModalWidget();
    if (window == nullptr) window = qv::WidgetFromHwnd(MainWindow());
    if (window == nullptr) return;
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
}

class SessionBusActions : public QObject {
public:
    SessionBusActions(const Table& table, const char* applicationId, QObject* parent)
        : QObject(parent), id_(applicationId) {
        path_ = "/" + id_;
        for (char& c : path_) c = c == '.' ? '/' : c;
        group_ = g_simple_action_group_new();
        const State state = CurrentState();
        for (std::size_t i = 0; i < table.count; ++i) {
            GSimpleAction* action = g_simple_action_new(table.actions[i].name, nullptr);
            g_simple_action_set_enabled(action, state.pressable[i]);
            g_object_set_data(G_OBJECT(action), "qv-index", GSIZE_TO_POINTER(i));
            g_signal_connect(action, "activate", G_CALLBACK(&SessionBusActions::OnActivate), this);
            g_action_map_add_action(G_ACTION_MAP(group_), G_ACTION(action));
            actions_.push_back(action);
        }
        // Enabled as its button may be pressed now; GLib sends Changed for what changed.
        watch_ = WatchState([this](const State& now) {
            for (std::size_t i = 0; i < actions_.size() && i < now.pressable.size(); ++i)
                g_simple_action_set_enabled(actions_[i], now.pressable[i]);
        });
        // Owned by the first console only: a later one neither queues for it nor takes it over.
        owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, id_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                &SessionBusActions::OnBus, nullptr, &SessionBusActions::OnNameLost, this, nullptr);
    }

    ~SessionBusActions() override {
        StopWatching(watch_);
        Unexport();
        g_bus_unown_name(owner_);
        for (GSimpleAction* action : actions_) g_object_unref(action);
        g_object_unref(group_);
    }

private:
    static void OnBus(GDBusConnection* connection, const gchar*, gpointer data) {
        auto* self = static_cast<SessionBusActions*>(data);
        // GLib would end the whole process when the bus goes away (as a
        // session ends, or a test's bus stops); the console outlives it.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        self->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
        self->exported_ = g_dbus_connection_export_action_group(connection, self->path_.c_str(),
                                                                G_ACTION_GROUP(self->group_), nullptr);
        static const GDBusInterfaceVTable vtable = {&SessionBusActions::OnApplicationCall, nullptr, nullptr, {}};
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kApplicationInterface, nullptr);
        if (node != nullptr) {
            self->registered_ = g_dbus_connection_register_object(connection, self->path_.c_str(), node->interfaces[0],
                                                                  &vtable, self, nullptr, nullptr);
            g_dbus_node_info_unref(node);
        }
    }

    // No bus at all (connection null): the console runs as without one. The
    // name taken by another console: that one is said once.
    static void OnNameLost(GDBusConnection* connection, const gchar* name, gpointer data) {
        auto* self = static_cast<SessionBusActions*>(data);
        self->Unexport();
        if (connection != nullptr && !self->said_) {
            self->said_ = true;
            std::fprintf(stderr, "%s: another program owns %s on the session bus; this console runs without it\n",
                         program_invocation_short_name, name);
        }
    }

    static void OnApplicationCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SessionBusActions*>(data);
        if (g_strcmp0(method, "Activate") == 0) {
            QMetaObject::invokeMethod(self, &RaiseWindow, Qt::QueuedConnection);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (g_strcmp0(method, "ActivateAction") == 0) {
            const gchar* name = nullptr;
            GVariantIter* parameter = nullptr;
            g_variant_get(parameters, "(&sav@a{sv})", &name, &parameter, nullptr);
            const gsize count = g_variant_iter_n_children(parameter);
            g_variant_iter_free(parameter);
            if (!g_action_group_has_action(G_ACTION_GROUP(self->group_), name)) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "No action named '%s'", name);
            } else if (count != 0) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "The action '%s' takes no parameter", name);
            } else {
                g_action_group_activate_action(G_ACTION_GROUP(self->group_), name, nullptr);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            }
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                                  "The console opens no files");
        }
    }

    // GLib activates only an enabled action; the press checks again when it runs.
    static void OnActivate(GSimpleAction* action, GVariant*, gpointer data) {
        auto* self = static_cast<SessionBusActions*>(data);
        const std::size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(action), "qv-index"));
        QMetaObject::invokeMethod(
            self, [index] { Press(index); }, Qt::QueuedConnection);
    }

    void Unexport() {
        if (connection_ == nullptr) return;
        if (exported_ != 0) g_dbus_connection_unexport_action_group(connection_, exported_);
        if (registered_ != 0) g_dbus_connection_unregister_object(connection_, registered_);
        exported_ = registered_ = 0;
        g_object_unref(connection_);
        connection_ = nullptr;
    }

    std::string id_;
    std::string path_;
    GSimpleActionGroup* group_ = nullptr;
    std::vector<GSimpleAction*> actions_;
    GDBusConnection* connection_ = nullptr;
    guint owner_ = 0;
    guint exported_ = 0;
    guint registered_ = 0;
    int watch_ = 0;
    bool said_ = false;
};

}  // namespace

void OfferOnSessionBus(const Table& table, const char* applicationId, QObject* parent) {
    // GLib's calls come through GLib's main loop, which Qt runs unless told not to (QT_NO_GLIB).
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
    if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) {
        if (qv::EnvValue("DBUS_SESSION_BUS_ADDRESS") != nullptr)
            std::fprintf(stderr,
                         "%s: Qt does not run GLib's main loop here; the console offers no actions on the "
                         "session bus\n",
                         program_invocation_short_name);
        return;
    }
    new SessionBusActions(table, applicationId, parent);
}

}  // namespace qv::surface
