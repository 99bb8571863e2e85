// Running gbak (and other children whose output is read line by line): both output streams read while
// the child works, the password masked in every line, each line handed to a callback, and a bounded
// copy of the whole output kept for the diagnosis of a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "process/process.h"
#include "platform/file.h"

namespace tarnwell::backup {

// Called with one output line (never empty), possibly from two reader threads at once.
using LineFunc = std::function<void(std::string_view line)>;

// A circular byte buffer keeping the newest kSize bytes written.
struct ringBuf {
  static constexpr size_t kSize = 49152;
  std::vector<char> buf;  // made on the first write
  size_t pos = 0;
  bool full = false;

  void write(std::string_view bytes);
  // The bytes from oldest to newest.
  std::string String() const;
};

// The first 8 KiB of a child's output and its newest 48 KiB, whatever it prints.
struct limitedLog {
  static constexpr size_t kHeadSize = 8192;
  static constexpr size_t kLineMax = 800;
  std::string head;
  ringBuf ring;
  bool spilled = false;

  void add(std::string_view line);
  std::string String() const;

 private:
  void addBytes(std::string_view bytes);
};

inline constexpr std::string_view kOmittedMarker = "… saída intermediária omitida …";

// Reads from to its end and hands on each line (split at LF and CR, blank lines dropped, lines longer than
// 800 bytes in pieces of 800). Read errors end the reading like the end of the stream.
void streamLines(platform::File& from, const LineFunc& onLine);

struct StreamResult {
  std::string output;  // the bounded copy, masked
  Status wait;         // the child's wait error, or the error that kept it from starting
  bool started = false;
  // The child's exit code; a child ended by a signal reports 128 + the signal, as shells do.
  int64_t exitCode = 0;
};

// Writes the child's standard input; the input ends when it returns.
using FeedFunc = std::function<void(platform::File& stdinPipe)>;

// Starts cmd under ctx, reads both outputs on two threads, masks `secret` in every line and calls onLine
// (may be empty) outside the lock. With feed, a third thread gives the child its standard input. Returns
// once the child has exited, both outputs are read and feed has returned.
StreamResult runCmdStreaming(const Context& ctx, process::Command cmd, std::string_view secret,
                             const LineFunc& onLine, const FeedFunc& feed = {});

struct GbakResult {
  int64_t exitCode = 0;
  std::string output;
  Status err;
};

// One backup of a connection with gbak.
struct GbakRunner {
  config::FirebirdProfile Profile;
  std::string Password;
  config::GbakOptions Options;
  LineFunc OnLine;
  int GbakMajor = 0;  // the gbak's version when known: 4 and later back up with -par, one worker per core
  bool ServiceManager = false;  // the server writes outPath itself (a path of its machine)

  GbakResult Run(const Context& ctx, const std::string& outPath) const;
};

}  // namespace tarnwell::backup
