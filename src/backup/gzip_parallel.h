// gzip on every core: the input is cut into blocks that are deflated at level 9 on worker threads and
// joined, in order, into ONE standard gzip member. Each block is primed with the last 32 KiB of the one
// before (so matches still reach back across the cut) and ends on a byte boundary; the CRC-32 is
// combined from the blocks' own. Memory is bounded by the blocks in flight, not by the input size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace tarnwell::backup {

// Beyond this many workers the server's backup, not the gzip, sets the pace, while each worker and its
// blocks in flight cost memory: the run's peak would grow with the machine's cores.
inline constexpr unsigned kMaxAutoThreads = 8;

struct GzipOptions {
  size_t blockSize = 256 * 1024;  // at least 32 KiB, so one block always fills the next one's window
  unsigned threads = 0;           // 0: one per core, at most kMaxAutoThreads
  unsigned inFlightPerThread = 4;
};

// Reads up to n bytes into buf; returns 0 only at the end of the input.
using GzipReader = std::function<Result<size_t>(unsigned char* buf, size_t n)>;
using GzipWriter = std::function<Status(const unsigned char* p, size_t n)>;

// Writes one gzip member (FNAME = name, MTIME 0) of everything `read` yields. A read error still ends
// the member (trailer over the bytes read so far) and is then returned; a write error stops at once.
Status WriteGzip(const GzipReader& read, const GzipWriter& write, const std::string& name,
                 const GzipOptions& opt = {});

// CompressGzip with explicit block size and thread count.
Status CompressGzipWith(const std::string& src, const std::string& dst, const GzipOptions& opt);

}  // namespace tarnwell::backup
