// Feeds runCmdStreaming + RunLog (with a hook, as a backup run uses them) from a child printing gbak-like
// lines, and reports lines per second and peak memory. Usage: streaming_bench FILE LINES
// `streaming_bench --reference FILE LINES` times `cat FILE | cat >/dev/null` instead and reports the
// largest peak memory among its processes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "backup/gbak_runner.h"
#include "backup/runlog.h"
#include "base/strings.h"

using namespace tarnwell;

namespace {

long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int reference(const std::string& file, long lines) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "cat \"$1\" | cat >/dev/null", "sh", file.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("lines=%ld seconds=%.3f lines_per_s=%.0f peak_kib=%ld\n", lines, secs, lines / secs,
              ru.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--reference") return reference(argv[2], std::stol(argv[3]));
  if (argc != 3) {
    std::fprintf(stderr, "usage: streaming_bench [--reference] FILE LINES\n");
    return 2;
  }
  const std::string file = argv[1];
  const long lines = std::stol(argv[2]);

  // What the engine keeps: the record's log text and the last progress message, each under a lock.
  std::mutex liveMu;
  std::string recordLog, message;
  long hookCalls = 0, seen = 0;
  auto log = backup::NewRunLog("bench");
  log->SetHook([&](const std::string& t) {
    std::lock_guard lock(liveMu);
    recordLog = t;
    ++hookCalls;
  });
  log->Section("gbak");
  auto onLine = [&](std::string_view l) {
    log->AppendRaw(l);
    std::string t = TrimSpace(l);
    if (t.empty()) return;
    if (t.size() > 100) t = t.substr(0, 100) + "…";
    std::lock_guard lock(liveMu);
    message = std::move(t);
    ++seen;
  };

  auto start = std::chrono::steady_clock::now();
  auto res = backup::runCmdStreaming(Context::Background(), process::Command{.path = "cat", .args = {file}},
                                     "tarnwell-bench-secret", onLine);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!res.wait) {
    std::fprintf(stderr, "child failed: %s\n", res.wait.error().Text().c_str());
    return 1;
  }
  if (seen != lines) {
    std::fprintf(stderr, "saw %ld lines, expected %ld\n", seen, lines);
    return 1;
  }
  std::printf(
      "lines=%ld seconds=%.3f lines_per_s=%.0f peak_kib=%ld hook_calls=%ld log_bytes=%zu "
      "captured_bytes=%zu\n",
      lines, secs, lines / secs, peakKiB(), hookCalls, log->String().size(), res.output.size());
  return 0;
}
