// A private desktop for the tests: an X server (Xvfb), a D-Bus session bus and a notification recorder
// on it, all children of the test and gone with it.
#pragma once

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/testenv.h"

// Xlib last: it defines macros (Status, Bool) that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool

namespace tarnwell::desktoptest {

using namespace std::chrono_literals;

// Reads one line from fd within the time; empty when none came.
inline std::string ReadLine(int fd, std::chrono::milliseconds within) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Polls cond until it holds or the time runs out.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds within,
                    std::chrono::milliseconds step = 100ms) {
  auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Touch(const std::filesystem::path& p) {
  std::ofstream out(p);
  out << "x";
  return bool(out);
}

// Children started here get SIGKILL when the test process ends, however it ends (a failed assertion, a
// crash, ctest's time limit): a server left behind would outlive the run. The test's main thread starts
// them, and the signal follows the thread that started the child.
inline process::Command GoneWithTheTest(process::Command cmd) {
  cmd.args.insert(cmd.args.begin(), {"--pdeathsig", "KILL", "--", cmd.path});
  cmd.path = "setpriv";
  return cmd;
}

class Xvfb {
 public:
  // A display of 1280 x 900 at 24 bits, reachable only through its local socket.
  static std::unique_ptr<Xvfb> Start() {
    auto x = std::unique_ptr<Xvfb>(new Xvfb);
    process::Command cmd{
        .path = "Xvfb",
        .args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-ac"},
        .pipeStderr = false};
    auto p = process::Process::Start(Context::Background(), GoneWithTheTest(cmd));
    if (!p) return nullptr;
    x->proc_ = std::move(*p);
    std::string n = ReadLine(x->proc_->Stdout().Native(), 10s);
    if (n.empty()) return nullptr;
    x->display_ = ":" + n;
    return x;
  }
  const std::string& Name() const { return display_; }

 private:
  Xvfb() = default;
  std::unique_ptr<process::Process> proc_;
  std::string display_;
};

class DBusSession {
 public:
  static std::unique_ptr<DBusSession> Start() {
    auto d = std::unique_ptr<DBusSession>(new DBusSession);
    process::Command cmd{
        .path = "dbus-daemon", .args = {"--session", "--nofork", "--print-address=1"}, .pipeStderr = false};
    auto p = process::Process::Start(Context::Background(), GoneWithTheTest(cmd));
    if (!p) return nullptr;
    d->proc_ = std::move(*p);
    d->address_ = ReadLine(d->proc_->Stdout().Native(), 10s);
    if (d->address_.empty()) return nullptr;
    return d;
  }
  const std::string& Address() const { return address_; }

 private:
  DBusSession() = default;
  std::unique_ptr<process::Process> proc_;
  std::string address_;
};

// Owns org.freedesktop.Notifications on the bus and keeps every notification in a file.
class NotifyRecorder {
 public:
  static std::unique_ptr<NotifyRecorder> Start(const std::string& busAddress, std::filesystem::path file) {
    auto r = std::unique_ptr<NotifyRecorder>(new NotifyRecorder);
    r->file_ = std::move(file);
    process::Command cmd{.path = TARNWELL_NOTIFY_RECORDER,
                         .args = {r->file_.string()},
                         .env = {{"DBUS_SESSION_BUS_ADDRESS", busAddress}},
                         .pipeStderr = false};
    auto p = process::Process::Start(Context::Background(), GoneWithTheTest(cmd));
    if (!p) return nullptr;
    r->proc_ = std::move(*p);
    if (ReadLine(r->proc_->Stdout().Native(), 10s) != "ready") return nullptr;
    return r;
  }
  // Every notification so far, as "app<TAB>summary<TAB>body".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(file_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Forgets what was recorded so far.
  void Clear() { std::ofstream(file_, std::ios::trunc); }
  bool Has(const std::string& summary, const std::string& body) const {
    for (const auto& l : Lines()) {
      if (l.ends_with("\t" + summary + "\t" + body)) return true;
    }
    return false;
  }

 private:
  NotifyRecorder() = default;
  std::unique_ptr<process::Process> proc_;
  std::filesystem::path file_;
};

// Reaches the program's tray icon the way a tray host does: its properties and its menu (dbusmenu),
// found through what the recorder's StatusNotifierWatcher registered.
class TrayProbe {
 public:
  TrayProbe(const std::string& busAddress, std::filesystem::path registrations)
      : file_(std::move(registrations)) {
    bus_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~TrayProbe() {
    if (bus_) g_object_unref(bus_);
  }
  bool Ok() const { return bus_ != nullptr; }

  // The last icon registered with the watcher: true once there is one.
  bool Find() {
    std::istringstream in(Slurp(file_));
    for (std::string l; std::getline(in, l);) {
      auto tab = l.find('\t');
      if (tab == std::string::npos) continue;
      name_ = l.substr(0, tab);
      path_ = l.substr(tab + 1);
    }
    return !name_.empty();
  }

  std::string Property(const char* prop) {
    GVariant* r = call(name_, path_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop));
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out =
        g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(v, nullptr)
            : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  struct Item {
    int id;
    std::string label;  // "" for a separator
    std::string type;   // "separator" or ""
  };
  std::vector<Item> Menu() {
    std::vector<Item> out;
    std::string menu = Property("Menu");
    if (menu.empty()) return out;
    const gchar* none[] = {nullptr};
    GVariant* r =
        call(name_, menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* kids = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
      GVariant* boxed = g_variant_get_child_value(kids, i);
      GVariant* item = g_variant_get_variant(boxed);
      Item it{};
      GVariant* props = nullptr;
      g_variant_get(item, "(i@a{sv}@av)", &it.id, &props, nullptr);
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) it.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) it.type = s;
      gboolean visible = TRUE;
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) out.push_back(it);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(kids);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // What a tray host sends when the user chooses the entry with this label.
  bool Click(const std::string& label) {
    std::string menu = Property("Menu");
    for (const auto& it : Menu()) {
      if (it.label != label) continue;
      GVariant* r = call(name_, menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", it.id, "clicked", g_variant_new_int32(0), 0u));
      if (!r) return false;
      g_variant_unref(r);
      return true;
    }
    return false;
  }

 private:
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    if (!bus_ || name.empty()) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  GDBusConnection* bus_ = nullptr;
  std::filesystem::path file_;
  std::string name_, path_;
};

// Looks at the X server the way a user would: which top-level windows are there, mapped, how big.
class XView {
 public:
  explicit XView(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // A window can vanish between listing it and reading it; Xlib's default handler would end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XView() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ != nullptr; }

  struct Win {
    ::Window id;
    bool viewable;
    int width, height;
  };

  // Top-level windows whose title is exactly `title`.
  std::vector<Win> Find(const std::string& title) {
    std::vector<Win> out;
    ::Window root = DefaultRootWindow(dpy_), parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      if (titleOf(kids[i]) != title) continue;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, kids[i], &a)) continue;
      out.push_back({kids[i], a.map_state == IsViewable, a.width, a.height});
    }
    if (kids) XFree(kids);
    return out;
  }

  int Viewable(const std::string& title) {
    int n = 0;
    for (const auto& w : Find(title)) n += w.viewable;
    return n;
  }

  // What a window manager's close button sends: WM_DELETE_WINDOW.
  void RequestClose(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

 private:
  std::string titleOf(::Window w) {
    std::string title;
    Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
      return title;
    }
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name) {
      title = name;
      XFree(name);
    }
    return title;
  }

  Display* dpy_;
};

// A screenshot of the whole screen (ImageMagick's own import, not a stand-in earlier on PATH).
inline bool Screenshot(const std::string& display, const std::filesystem::path& out) {
  process::Command cmd{.path = "/usr/bin/import",
                       .args = {"-display", display, "-window", "root", out.string()}};
  auto r = process::Run(Context::Background(), cmd);
  return r && std::filesystem::exists(out);
}

// How many different colours the picture has (1 for an empty screen), or a part of it ("WxH+X+Y").
inline long Colours(const std::filesystem::path& png, const std::string& crop = "") {
  process::Command cmd{.path = "/usr/bin/convert", .args = {png.string()}};
  if (!crop.empty()) cmd.args.insert(cmd.args.end(), {"-crop", crop, "+repage"});
  cmd.args.insert(cmd.args.end(), {"-format", "%k", "info:"});
  auto r = process::Run(Context::Background(), cmd);
  if (!r) return -1;
  return std::atol(r->out.c_str());
}

}  // namespace tarnwell::desktoptest
