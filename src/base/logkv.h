// The application log: records with a level, a message and key-value attributes, written through
// spdlog. Tests (and the desktop program) can take the records with SetSink.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::logkv {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  template <std::integral I>
  Attr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
};
using Attrs = std::vector<Attr>;

struct Record {
  Level level;
  std::string msg;
  Attrs attrs;
};

// "msg key=value key=\"two words\"": a value is quoted when it is empty or holds a blank, a quote,
// an equals sign or a control character.
std::string Format(const Record& r);
std::string_view LevelName(Level l);

using Sink = std::function<void(const Record&)>;
// Replaces where records go and returns the previous sink; an empty sink means the default, a spdlog
// logger named "tarnwell" on standard error.
Sink SetSink(Sink s);

void Log(Level l, std::string_view msg, Attrs attrs = {});
inline void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::Debug, msg, std::move(attrs)); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::Info, msg, std::move(attrs)); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::Warn, msg, std::move(attrs)); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::Error, msg, std::move(attrs)); }

}  // namespace tarnwell::logkv
