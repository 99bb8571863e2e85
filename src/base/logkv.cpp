/*
 * Turns log calls into records and hands each one to a replaceable sink or, when none is set, to a
 * shared spdlog logger as one line of text. SetSink and Log share one sink guarded by a mutex,
 * which is held while the sink is swapped or copied, not while it runs.
 */
#include "base/logkv.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "base/strings.h"

namespace tarnwell::logkv {
namespace {

std::mutex sinkMu;
Sink& currentSink() {
  static Sink s;
  return s;
}

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

std::shared_ptr<spdlog::logger> defaultLogger() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> l;
  std::call_once(once, [] {
    // Looks for a registered logger first, because spdlog throws when a name is registered twice.
    l = spdlog::get("tarnwell");
    if (!l) l = spdlog::stderr_color_mt("tarnwell");
  });
  return l;
}

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string Format(const Record& r) {
  std::string out = r.msg;
  for (const auto& a : r.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += needsQuote(a.value) ? Quote(a.value) : a.value;
  }
  return out;
}

Sink SetSink(Sink s) {
  std::lock_guard lock(sinkMu);
  Sink prev = std::move(currentSink());
  currentSink() = std::move(s);
  return prev;
}

void Log(Level l, std::string_view msg, Attrs attrs) {
  Record r{l, std::string(msg), std::move(attrs)};
  Sink s;
  {
    std::lock_guard lock(sinkMu);
    // A copy is called outside the lock, so a sink may itself call Log or SetSink without
    // deadlock; a sink just replaced may still receive a record already under way.
    s = currentSink();
  }
  if (s) {
    s(r);
    return;
  }
  // The text goes in as an argument, so braces in a message are not read as format fields.
  defaultLogger()->log(toSpd(l), "{}", Format(r));
}

}  // namespace tarnwell::logkv
