/*
 * Runs a child process and turns what it prints into a masked, bounded log, then builds a gbak
 * backup on top of that. GbakRunner::Run resolves gbak, makes the output folder, builds the
 * arguments and hands the command to runCmdStreaming. There, one thread per output stream cuts the
 * bytes into lines with streamLines, and both feed a single handler that masks the secret, stores
 * the line in a limitedLog under a mutex and passes it to the callback. The stored text is read
 * back after the threads have joined, and on failure it becomes the diagnosis.
 */
#include "backup/gbak_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backup/textcut.h"
#include "base/fspath.h"

#include "firebird/conntest.h"
#include "firebird/diagnose.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "firebird/usererror.h"
#include "firebird/internal.h"
#include "platform/file.h"

namespace tarnwell::backup {
namespace {

// Creates dir and its missing parents with permissions 0755.
Status mkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  if (auto st = platform::Info(UTF8Of(dir))) {
    if (st->is_dir) return Ok();
    return Fail(ErrnoError(ENOTDIR).Wrapf("mkdir {}", UTF8Of(dir)));
  }
  // A root is its own parent, so the second test ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = mkdirAll(dir.parent_path()); !s) return s;
  }
  // Something else may create the folder between the look above and this call, so finding it
  // already there counts as success.
  if (auto st = platform::MakeDir(UTF8Of(dir), 0755); !st && !platform::IsAlreadyExists(st.error())) {
    return Fail(st.error().Wrapf("mkdir {}", UTF8Of(dir)));
  }
  return Ok();
}

}  // namespace

void ringBuf::write(std::string_view bytes) {
  if (buf.empty()) buf.resize(kSize);
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kSize - pos);
    std::memcpy(buf.data() + pos, bytes.data(), n);
    pos += n;
    bytes.remove_prefix(n);
    // Wrapping as soon as the end is reached keeps pos below kSize, so the next pass has room to
    // copy. With pos at 49150, a 5-byte write puts 2 bytes at the end and 3 at the start, leaving
    // pos at 3.
    if (pos == kSize) {
      pos = 0;
      full = true;
    }
  }
}

std::string ringBuf::String() const {
  if (buf.empty()) return "";
  if (!full) return std::string(buf.data(), pos);
  // Once full, pos marks the oldest byte: the part from there to the end comes first, then the
  // part before it.
  std::string out(buf.data() + pos, kSize - pos);
  out.append(buf.data(), pos);
  return out;
}

void limitedLog::add(std::string_view line) {
  if (line.empty()) return;
  // Masking happens before this and can change a line's length, so the limit is applied again
  // here.
  std::string_view cut = cutUTF8(line, kLineMax);
  addBytes(cut);
  if (cut.size() < line.size()) addBytes(kEllipsis);
  addBytes("\n");
}

void limitedLog::addBytes(std::string_view bytes) {
  if (!spilled) {
    // With 8190 bytes in head, a 10-byte piece is split: 2 bytes complete the head and 8 go to the
    // ring. From then on everything goes to the ring.
    size_t room = kHeadSize - head.size();
    if (bytes.size() <= room) {
      head.append(bytes);
      return;
    }
    head.append(bytes.substr(0, room));
    spilled = true;
    bytes.remove_prefix(room);
  }
  ring.write(bytes);
}

std::string limitedLog::String() const {
  std::string out = head;
  if (spilled) {
    out += "\n";
    out += kOmittedMarker;
    out += "\n";
    out += ring.String();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void streamLines(platform::File& from, const LineFunc& onLine) {
  char buf[4096];
  std::string line;
  line.reserve(limitedLog::kLineMax);
  auto flush = [&] {
    if (!line.empty() && onLine) onLine(line);
    line.clear();
  };
  while (true) {
    auto n = from.Read(buf);
    if (!n || *n == 0) break;
    const char* p = buf;
    const char* end = buf + *n;
    while (p < end) {
      // Take the run of ordinary bytes up to the next line end or the 800-byte limit in one step.
      size_t room = limitedLog::kLineMax - line.size();
      const char* stop = p;
      const char* limit = p + std::min<size_t>(room, static_cast<size_t>(end - p));
      while (stop < limit && *stop != '\n' && *stop != '\r') ++stop;
      line.append(p, static_cast<size_t>(stop - p));
      p = stop;
      // No input byte is consumed here, so a 1700-byte line comes out as 800, 800 and 100. It also
      // keeps room above zero on the next pass.
      if (line.size() == limitedLog::kLineMax) {
        flush();
        continue;
      }
      // CR LF gives one line: CR flushes it, and LF then finds the buffer empty.
      if (p < end) {  // a line end
        flush();
        ++p;
      }
    }
  }
  // The last line may end without a line break.
  flush();
}

StreamResult runCmdStreaming(const Context& ctx, process::Command cmd, std::string_view secret,
                             const LineFunc& onLine, const FeedFunc& feed) {
  StreamResult res;
  cmd.pipeStdout = true;
  cmd.pipeStderr = true;
  if (feed) cmd.pipeStdin = true;
  process::HideConsole(cmd);
  auto started = process::Process::Start(ctx, std::move(cmd));
  if (!started) {
    res.wait = Fail(started.error());
    return res;
  }
  res.started = true;
  process::Process& proc = **started;

  std::mutex mu;
  limitedLog captured;
  std::string secretCopy(secret);
  LineFunc handle = [&](std::string_view raw) {
    std::string masked;
    std::string_view l = raw;
    if (!secretCopy.empty() && raw.find(secretCopy) != std::string_view::npos) {
      masked = firebird::redactPassword(raw, secretCopy);
      l = masked;
    }
    {
      std::lock_guard lock(mu);
      captured.add(l);
    }
    if (onLine && !l.empty()) onLine(l);
  };
  {
    std::jthread in;
    if (feed) {
      in = std::jthread([&] {
        feed(proc.Stdin());
        // Closing the pipe is what tells the child its input is over; one that reads to the end
        // would otherwise keep running, and the readers would wait with it.
        proc.CloseStdin();
      });
    }
    // Each stream has its own reader, since a child blocked on one full pipe would never finish
    // the other.
    std::jthread out([&] { streamLines(proc.Stdout(), handle); });
    std::jthread err([&] { streamLines(proc.Stderr(), handle); });
  }  // both readers (and the feeder) done before the pipes close
  proc.CloseStdout();
  proc.CloseStderr();
  res.wait = proc.Wait();
  res.exitCode = proc.TermSignal() > 0 ? 128 + proc.TermSignal() : proc.ExitCode();
  std::lock_guard lock(mu);
  res.output = captured.String();
  return res;
}

GbakResult GbakRunner::Run(const Context& ctx, const std::string& outPath) const {
  // Failures before the launch report exit code -1.
  auto gbak = firebird::ResolveGbak(Profile);
  if (!gbak) return {-1, "", Fail(gbak.error())};
  if (auto s = mkdirAll(PathOf(outPath).parent_path()); !s) return {-1, "", s};

  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  auto args = ServiceManager ? firebird::ServiceBackupArgs(Profile, Options, outPath, GbakMajor, cores)
                             : firebird::BackupArgs(Profile, Options, outPath, GbakMajor, cores);
  auto cmd = firebird::GbakCommand(*gbak, std::move(args), Password);
  StreamResult sr = runCmdStreaming(ctx, std::move(cmd), Password, OnLine);
  // A child that never started has no exit code, so 0 is reported and only err tells this from
  // success.
  int64_t code = sr.started ? sr.exitCode : 0;
  if (sr.wait) return {code, std::move(sr.output), Ok()};

  firebird::UserError ue = firebird::FormatTestError(sr.output, Profile.database);
  ue.Title = "Falha no gbak";
  // The UserError travels as a payload, which lets Hint recognise the failure and add nothing to
  // it.
  Error err = code > 0 ? Error(fmt::format("{} (exit {})", ue.Text(), code)).With(ue) : ue.ToError();
  return {code, std::move(sr.output), Fail(err)};
}

}  // namespace tarnwell::backup
