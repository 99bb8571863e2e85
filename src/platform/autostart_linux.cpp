/*
 * Turns starting with the user's session on or off by writing or removing a desktop entry, and
 * reads its state back from that file. Nothing is remembered in memory: SetAutostart and
 * GetAutostartStatus meet only in the entry's path and its Exec line, so a change to how that line
 * is written must still suit the reader.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/file.h"

namespace tarnwell::platform {

namespace fs = std::filesystem;

Result<std::string> exePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(ErrnoError(errno).Wrap("readlink /proc/self/exe"));
  return fs::path(std::string(buf, static_cast<size_t>(n))).lexically_normal().string();
}

std::string autostartEntryPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CONFIG_HOME counts as unset. HOME=/home/u then gives
  // /home/u/.config/autostart/tarnwell.desktop; without HOME the path is relative to the working
  // directory.
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : ".") / ".config";
  return (base / "autostart" / "tarnwell.desktop").string();
}

Status SetAutostart(bool enable, bool minimized) {
  auto exe = exePath();
  if (!exe) return Fail(exe.error());
  std::string path = autostartEntryPath();
  if (!enable) {
    std::error_code ec;
    fs::remove(path, ec);  // a missing entry is fine
    return Ok();
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Fail(Error(ec.message()).Wrap("abrir registro Run"));
  // Exec quoting: the path in double quotes, with \ " ` $ escaped.
  std::string quoted = "\"";
  for (char c : *exe) {
    if (c == '"' || c == '\\' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarnwell\n"
      "Comment=Backup Firebird para pasta local, S3, R2 e MinIO\n"
      "Exec=" + quoted + (minimized ? " --minimized" : "") + "\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The whole entry is replaced, so calling again with another minimized value just switches the
  // flag.
  return platform::WriteFileAtomic(path, text, 0644);
}

AutostartStatus GetAutostartStatus() {
  AutostartStatus s;
  auto exe = exePath();
  if (!exe) {
    s.Message = exe.error().Text();
    return s;
  }
  s.ExecutablePath = *exe;
  auto text = platform::ReadFile(autostartEntryPath());
  // With no readable entry the defaults stand: not enabled, StartMinimized true, and no message.
  if (!text) return s;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The first Exec line decides; an entry without one counts as not enabled.
    if (StartsWith(line, "Exec=")) {
      s.Enabled = true;
      s.StartMinimized = ToLowerASCII(line).find("--minimized") != std::string::npos;
      return s;
    }
  }
  return s;
}

}  // namespace tarnwell::platform
