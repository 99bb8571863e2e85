// The desktop services the tests need on their session bus, recording what the program asks of them:
// - notifications: owns org.freedesktop.Notifications and appends each one to FILE as
//   "app<TAB>summary<TAB>body";
// - a tray: owns org.kde.StatusNotifierWatcher and appends each registered tray icon to FILE.tray as
//   "bus name<TAB>object path", so a test can reach the icon's properties and menu.
// Prints "ready" once it owns both names. Usage: notify_recorder FILE
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Set once in main before any handler can run. Notify lines go to this path and tray lines to the
// same path with ".tray" added, so an argument of "t.txt" yields "t.txt" and "t.txt.tray".
std::string outPath;
// Handed out and then raised by each Notify, so the first caller gets 1 and the second 2. A
// replacement request also gets a fresh id, because replaces_id is read but not used.
guint32 nextID = 1;

// GDBus checks incoming arguments against this XML before calling onCall, so a signature changed
// here must also change in the format strings there.
const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" name="caps" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/><arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/><arg type="s" name="spec_version" direction="out"/>
    </method>
  </interface>
</node>)XML";

const char* kWatcher = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Bus name and object path joined with no separator, such as ":1.7/StatusNotifierItem". Entries
// stay for the life of the process, and a repeated registration adds another.
std::vector<std::string> items;

void onWatcherCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service;
    // "&s" borrows the string from params instead of copying it, so there is nothing to free, and
    // it is copied into std::string below.
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or a bus name.
    std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    // From sender ":1.7", service "/my/icon" gives ":1.7" and "/my/icon"; service
    // "org.example.Icon" gives that name and the default path "/StatusNotifierItem".
    std::string name = service[0] == '/' ? sender : service;
    // Opened and closed per registration, before the reply below, so the line is already out of
    // this process's buffer when the caller gets its answer.
    if (FILE* f = std::fopen((outPath + ".tray").c_str(), "a")) {
      std::fprintf(f, "%s\t%s\n", name.c_str(), path.c_str());
      std::fclose(f);
    }
    items.push_back(name + path);
    // The null destination broadcasts the signal to every listener.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", items.back().c_str()),
                                  nullptr);
  }
  // Neither method has a return value, so both get this empty reply; registering a host does
  // nothing else.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* onWatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                            GError**, gpointer) {
  std::string p = prop;
  // True whether or not a host has registered, so an icon that checks for one first still goes
  // ahead.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  // The explicit array type lets an empty list still produce a valid value before the first icon
  // registers.
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer) {
  std::string m = method;
  if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    // The format must cover all eight arguments; the null pointers skip actions, hints and the
    // timeout.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                  nullptr);
    // If the file cannot be opened, the notification goes unrecorded but the caller still gets an
    // id.
    if (FILE* f = std::fopen(outPath.c_str(), "a")) {
      std::fprintf(f, "%s\t%s\t%s\n", app, summary, body);
      std::fclose(f);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", nextID++));
  } else if (m == "GetCapabilities") {
    // "^as" reads up to the null, so the terminator has to stay last.
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "recorder", "tests", "1", "1.2"));
  } else {
    // Reached by CloseNotification, which has nothing to undo.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notify_recorder FILE\n");
    return 2;
  }
  outPath = argv[1];
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  // Objects are exported before the names are requested, so a client that sees a name can already
  // call it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                    nullptr, nullptr, &err);
  GDBusNodeInfo* watcher = g_dbus_node_info_new_for_xml(kWatcher, nullptr);
  static const GDBusInterfaceVTable watcherVtable = {onWatcherCall, onWatcherProperty, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", watcher->interfaces[0], &watcherVtable,
                                    nullptr, nullptr, &err);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Static because the callbacks must capture nothing to convert to C function pointers; the loop
  // reaches them as user data instead.
  static int owned = 0;
  for (const char* name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"}) {
    g_bus_own_name_on_connection(
        bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
          if (++owned == 2) {
            std::printf("ready\n");
            // A piped stdout is fully buffered, so without the flush a waiting parent would not
            // see the line.
            std::fflush(stdout);
          }
        },
        [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); },
        loop, nullptr);
  }
  // Runs until either name is lost or cannot be acquired, hence the failure code after it.
  g_main_loop_run(loop);
  return 1;
}
