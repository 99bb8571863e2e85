// A child's output read line by line (streamLines) and kept in the bounded copy (limitedLog), with the
// output arriving in chunks split at fuzz-chosen points. No byte other than a line end is lost, every
// line is non-empty, without line ends and at most 800 bytes, and the copy stays within its bound,
// keeps the start and the newest bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "backup/gbak_runner.h"
#include "backup/textcut.h"
#include "check.h"
#include "input.h"
#include "platform/file.h"

using namespace tarnwell::backup;

namespace {

// What limitedLog::add writes for one line.
std::string entry(std::string_view line) {
  std::string_view cut = cutUTF8(line, limitedLog::kLineMax);
  std::string e(cut);
  if (cut.size() < line.size()) e += kEllipsis;
  return e + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return -1;
  FuzzInput in(data, size);
  // Chunks as the reader will see them: a packet socket hands each write to one read.
  std::vector<std::string> chunks;
  while (in.Remaining() > 0) {
    size_t n = in.Int<size_t>(1, 4096);
    std::string c = in.Bytes(n);
    if (!c.empty()) chunks.push_back(std::move(c));
  }
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0, "socketpair");
  // streamLines reads a platform::File, and the layer makes files and pipes only: the read end of a pipe
  // it made is turned into the socket's end.
  auto pipe = tarnwell::platform::MakePipe();
  FUZZ_CHECK(pipe.has_value(), "pipe");
  FUZZ_CHECK(::dup2(sv[1], static_cast<int>(pipe->read.Native())) >= 0, "dup2");
  ::close(sv[1]);
  std::thread writer([&] {
    for (const auto& c : chunks) {
      ssize_t w = ::write(sv[0], c.data(), c.size());
      FUZZ_CHECK(w == static_cast<ssize_t>(c.size()), "short write");
    }
    ::close(sv[0]);
  });
  std::vector<std::string> lines;
  streamLines(pipe->read, [&](std::string_view l) { lines.emplace_back(l); });
  writer.join();

  std::string expected;
  for (const auto& c : chunks) {
    for (char ch : c) {
      if (ch != '\n' && ch != '\r') expected.push_back(ch);
    }
  }
  std::string got;
  for (const auto& l : lines) {
    FUZZ_CHECK(!l.empty(), "an empty line handed on");
    FUZZ_CHECK(l.size() <= limitedLog::kLineMax, "a line over 800 bytes");
    FUZZ_CHECK(l.find_first_of("\r\n") == std::string::npos, "a line end inside a line");
    got += l;
  }
  FUZZ_CHECK(got == expected, "output bytes lost or changed");

  limitedLog log;
  std::string all;
  for (const auto& l : lines) {
    log.add(l);
    all += entry(l);
  }
  std::string out = log.String();
  std::string allTrimmed = all;
  while (!allTrimmed.empty() && allTrimmed.back() == '\n') allTrimmed.pop_back();
  if (all.size() <= limitedLog::kHeadSize) {
    FUZZ_CHECK(out == allTrimmed, "a short output not kept whole");
  } else {
    const size_t bound = limitedLog::kHeadSize + ringBuf::kSize + kOmittedMarker.size() + 2;
    FUZZ_CHECK(out.size() <= bound, "the copy grew past its bound");
    FUZZ_CHECK(out.compare(0, limitedLog::kHeadSize, all, 0, limitedLog::kHeadSize) == 0, "the start was not kept");
    FUZZ_CHECK(out.find(kOmittedMarker) != std::string::npos, "the cut is not marked");
    std::string after = all.substr(limitedLog::kHeadSize);
    std::string newest = after.substr(after.size() - std::min(after.size(), ringBuf::kSize));
    while (!newest.empty() && newest.back() == '\n') newest.pop_back();
    FUZZ_CHECK(out.size() >= newest.size() && out.compare(out.size() - newest.size(), newest.size(), newest) == 0,
               "the newest output was not kept");
  }
  // A cut line keeps all but at most the bytes of one partial character.
  for (const auto& l : lines) {
    if (l.size() > 16) {
      std::string_view cut = cutUTF8(l, 16);
      FUZZ_CHECK(cut.size() >= 13, "a cut line lost more than one character");
    }
  }
  return 0;
}
