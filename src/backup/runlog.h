// The technical log of one backup run: the run's own head lines and a bounded tail of what external
// programs printed (progress lines collapsed, errors kept apart), rendered for a hook on every change.
#pragma once

#include <chrono>
#include <concepts>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tarnwell::backup {

struct logPart {
  std::string text;       // the line, without line break
  bool stream = false;    // printed by an external program
  bool keep = false;      // a stream line judged important
  bool progress = false;  // isGbakProgress(text) of an ordinary stream line, kept to avoid recomputing
};

// One value for Line's "%s", "%d" or "%v", already in its text form.
class LogArg {
 public:
  LogArg(std::string_view s) : text_(s) {}
  LogArg(const std::string& s) : text_(s) {}
  LogArg(const char* s) : text_(s ? s : "") {}
  LogArg(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) LogArg(T v) : text_(std::to_string(v)) {}
  LogArg(const Error& e) : text_(e.Text()) {}
  template <class R, class P>
  LogArg(std::chrono::duration<R, P> d)
      : text_(durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  const std::string& Text() const { return text_; }

 private:
  static std::string durationText(std::chrono::nanoseconds d);
  std::string text_;
};

// The format with each verb replaced by the next value; "%%" is a percent sign.
std::string formatLogLine(std::string_view format, std::span<const LogArg> args);

class RunLog {
 public:
  using Hook = std::function<void(const std::string& text)>;

  static constexpr size_t kHeadMaxBytes = 49152;
  static constexpr size_t kLineMaxBytes = 800;
  static constexpr size_t kBlockMaxLines = 400;
  static constexpr size_t kBlockFirstLines = 20;
  static constexpr size_t kBlockLastLines = 200;
  static constexpr size_t kStreamMaxLines = 200;
  static constexpr size_t kStreamMaxBytes = 65536;
  static constexpr size_t kKeepMaxLines = 40;
  static constexpr std::chrono::milliseconds kNotifyEvery{450};

  // Use NewRunLog; the clock gives the start stamp and times the hook's throttle.
  RunLog(std::string_view jobID, std::shared_ptr<tarnwell::Clock> clock);
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void SetHook(Hook hook);
  // Adds "--- title ---" and notifies at once.
  void Section(std::string_view title);
  // Adds the formatted line (trailing line feeds removed) and notifies at once.
  template <class... A>
  void Line(std::string_view format, const A&... args) {
    const LogArg values[] = {LogArg(args)..., LogArg("")};
    lineText(formatLogLine(format, std::span<const LogArg>(values, sizeof...(A))));
  }
  // Adds a block of external output as stream lines; notifies at most every 450 ms.
  void AppendRaw(std::string_view text);
  std::string String() const;

 private:
  using PartIt = std::list<logPart>::iterator;

  void lineText(std::string text);
  void line(std::string text);  // unlocked
  void addHead(std::string text);
  void appendRawLocked(std::string_view text);
  void appendStream(std::string_view line);
  void trimStream();
  void removeAt(PartIt it);
  std::string stringLocked() const;
  void notify(bool force);

  mutable std::mutex mu;
  std::list<logPart> parts;
  // Positions of the ordinary and of the important stream parts, oldest first, so trimming is cheap.
  std::deque<PartIt> streamParts;
  std::deque<PartIt> keepParts;
  size_t headBytes = 0;
  bool headCapped = false;
  size_t streamN = 0;
  size_t streamB = 0;
  size_t keepN = 0;
  size_t omitted = 0;
  std::shared_ptr<const Hook> hook;
  std::optional<MonoTime> lastNotify;  // none yet: the first one goes out at once
  std::shared_ptr<tarnwell::Clock> clock;
};

// A log holding its banner: title, start time, job and an empty line.
std::shared_ptr<RunLog> NewRunLog(std::string_view jobID, std::shared_ptr<tarnwell::Clock> clock);


}  // namespace tarnwell::backup
