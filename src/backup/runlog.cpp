/*
 * Keeps a run's log as one ordered list of parts and renders it for a hook. Section and Line add
 * head lines, which have a byte budget of their own. AppendRaw splits child output into stream
 * parts; appendStream classifies them, and trimStream drops the oldest, with separate limits for
 * ordinary and important ones. The helpers that change or render the list expect mu to be held,
 * while notify locks mu itself and must be called after it is released.
 */
#include "backup/runlog.h"

#include <fmt/format.h>

#include "backup/textcut.h"
#include "base/clock.h"
#include "base/lower.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "backup/internal.h"

namespace tarnwell::backup {
namespace {

constexpr std::string_view kHeadCappedMarker = "… início do log truncado …";

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool hasAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Both checks run on every line a child prints, so they work on a lower-cased copy kept per thread.
const std::string& lowered(std::string_view line) {
  // The returned reference is to this buffer, which the next call on the same thread overwrites,
  // so a caller must be done with one result before lowering another line.
  thread_local std::string buf;
  ToLowerUnicodeInto(line, buf);
  return buf;
}

bool importantLower(std::string_view low) {
  return hasAny(low, {"error", "erro", "fail", "fatal", "exception", "warning", "aviso", "unsuccessful"});
}

std::string_view trimView(std::string_view v) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && sp(v.front())) v.remove_prefix(1);
  while (!v.empty() && sp(v.back())) v.remove_suffix(1);
  return v;
}

bool progressLower(std::string_view low) {
  std::string_view t = trimView(low);
  if (t.starts_with("gbak:")) t = trimView(t.substr(5));
  if (t.find("erro") != std::string_view::npos) return false;  // "error" too
  return hasAny(t, {"records written", "records restored", "registros gravados", "registros restaurados"});
}

}  // namespace

std::string LogArg::durationText(std::chrono::nanoseconds d) {
  return FormatDuration(d);
}

std::string formatLogLine(std::string_view format, std::span<const LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (verb == 's' || verb == 'd' || verb == 'v' || verb == 'q') {
      if (next < args.size()) {
        out += verb == 'q' ? Quote(args[next].Text()) : args[next].Text();
      } else {
        // Too few values show up in the text instead of failing: "%s %d" with the single value 5
        // gives "5 %!d(MISSING)". Surplus values are ignored.
        out += fmt::format("%!{}(MISSING)", verb);
      }
      ++next;
    } else {
      out.push_back('%');
      out.push_back(verb);
    }
  }
  return out;
}

bool isImportantLogLine(std::string_view line) {
  return importantLower(lowered(line));
}

bool isGbakProgress(std::string_view line) {
  return progressLower(lowered(line));
}

RunLog::RunLog(std::string_view jobID, std::shared_ptr<tarnwell::Clock> c) : clock(std::move(c)) {
  // No lock is needed for these calls: no other thread can have the object yet.
  line("=== Tarnwell — log da execução ===");
  line("início: " + FormatRFC3339(clock->Now(), LocalZone()));
  line("job: " + std::string(jobID));
  line("");
}

std::shared_ptr<RunLog> NewRunLog(std::string_view jobID, std::shared_ptr<tarnwell::Clock> clock) {
  return std::make_shared<RunLog>(jobID, std::move(clock));
}

void RunLog::SetHook(Hook h) {
  std::lock_guard lock(mu);
  // Shared ownership lets notify finish calling a hook that is replaced meanwhile. An empty
  // function clears the hook.
  hook = h ? std::make_shared<const Hook>(std::move(h)) : nullptr;
}

void RunLog::Section(std::string_view title) {
  {
    std::lock_guard lock(mu);
    addHead(fmt::format("--- {} ---", title));
  }
  notify(true);
}

void RunLog::lineText(std::string text) {
  {
    std::lock_guard lock(mu);
    line(std::move(text));
  }
  notify(true);
}

void RunLog::line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  addHead(std::move(text));
}

void RunLog::addHead(std::string text) {
  if (headCapped) return;
  // Compared before this line is counted, so the line that crosses the limit is still stored
  // whole; the next one becomes the marker and later ones are dropped.
  if (headBytes <= kHeadMaxBytes) {
    headBytes += text.size() + 1;
    parts.push_back({std::move(text), false, false, false});
    return;
  }
  parts.push_back({std::string(kHeadCappedMarker), false, false, false});
  headCapped = true;
}

void RunLog::AppendRaw(std::string_view text) {
  {
    std::lock_guard lock(mu);
    appendRawLocked(text);
  }
  notify(false);
}

void RunLog::appendRawLocked(std::string_view text) {
  std::string normalized;
  if (text.find("\r\n") != std::string_view::npos) {
    normalized = ReplaceAll(std::string(text), "\r\n", "\n");
    // text now points into normalized, which therefore has to be declared outside this block.
    text = normalized;
  }
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (blank(text)) {
    appendStream("(sem saída)");
    return;
  }

  auto add = [&](std::string_view l) {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty()) appendStream(l);
  };
  if (text.find('\n') == std::string_view::npos) {  // the usual case: one line from a reader
    add(text);
    return;
  }
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() > kBlockMaxLines) {
    for (size_t i = 0; i < kBlockFirstLines; ++i) add(lines[i]);
    add(fmt::format("… {} linhas omitidas …", lines.size() - kBlockFirstLines - kBlockLastLines));
    for (size_t i = lines.size() - kBlockLastLines; i < lines.size(); ++i) add(lines[i]);
    return;
  }
  for (auto l : lines) add(l);
}

void RunLog::appendStream(std::string_view raw) {
  const std::string& low = lowered(raw);
  // Judged on the whole line before the cut, so an error word past byte 800 still makes it
  // important.
  bool important = importantLower(low);
  std::string text(cutUTF8(raw, kLineMaxBytes));
  bool cut = text.size() < raw.size();
  if (cut) text += kEllipsis;
  // An uncut line's lowered copy is the one just made; a cut one is lowered again as cut.
  bool progress = !important && (cut ? isGbakProgress(text) : progressLower(low));

  if (progress && !parts.empty()) {
    logPart& last = parts.back();
    // Only the very last part can be replaced; a head line or other output in between starts a new
    // progress line. The text is swapped in place, so its iterator in streamParts stays valid and
    // streamN is unchanged. The line break's byte is already in streamB, so only the text sizes
    // differ.
    if (last.stream && !last.keep && last.progress) {
      streamB = streamB - last.text.size() + text.size();
      last.text = std::move(text);
      ++omitted;
      return;
    }
  }
  parts.push_back({std::move(text), true, important, progress});
  auto it = std::prev(parts.end());
  if (important) {
    ++keepN;
    keepParts.push_back(it);
  } else {
    ++streamN;
    streamB += it->text.size() + 1;
    streamParts.push_back(it);
  }
  trimStream();
}

void RunLog::trimStream() {
  // Erasing from a std::list leaves the iterators to other parts valid, which both queues rely on.
  // Each iterator is popped before its part is erased, so neither queue keeps one to a removed
  // part.
  while (streamN > kStreamMaxLines || streamB > kStreamMaxBytes) {
    if (streamParts.empty()) break;
    auto it = streamParts.front();
    streamParts.pop_front();
    size_t n = it->text.size() + 1;
    --streamN;
    streamB = streamB > n ? streamB - n : 0;
    ++omitted;
    removeAt(it);
  }
  // Important lines are limited by number alone: the 41st pushes out the oldest.
  while (keepN > kKeepMaxLines) {
    if (keepParts.empty()) break;
    auto it = keepParts.front();
    keepParts.pop_front();
    --keepN;
    ++omitted;
    removeAt(it);
  }
}

void RunLog::removeAt(PartIt it) {
  parts.erase(it);
}

std::string RunLog::String() const {
  std::lock_guard lock(mu);
  return stringLocked();
}

std::string RunLog::stringLocked() const {
  std::string out;
  size_t size = 0;
  for (const auto& p : parts) size += p.text.size() + 1;
  out.reserve(size + 160);
  // Counts trimmed lines and replaced progress lines; lines left out of a long block have their
  // own marker and are not included.
  if (omitted > 0) {
    out += fmt::format(
        "… {} linhas omitidas para não gerar um log gigante (últimas linhas e erros foram mantidos) …\n",
        omitted);
  }
  for (const auto& p : parts) {
    out += p.text;
    out.push_back('\n');
  }
  return out;
}

void RunLog::notify(bool force) {
  std::shared_ptr<const Hook> h;
  std::string text;
  {
    std::lock_guard lock(mu);
    if (!hook) return;
    auto now = clock->Mono();
    // A call inside the interval is dropped, not postponed; the next one that passes renders the
    // whole log, with what was added since. Forced calls restart the interval too.
    if (!force && lastNotify && now - *lastNotify < kNotifyEvery) return;
    lastNotify = now;
    h = hook;
    text = stringLocked();
  }
  (*h)(text);  // outside the lock: the hook may read the log again
}

}  // namespace tarnwell::backup
