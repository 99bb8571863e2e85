#include "backup/gzip_parallel.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwell::backup {

namespace {

constexpr size_t kWindow = 32 * 1024;

struct Block {
  std::vector<unsigned char> in;
  size_t len = 0;
  std::vector<unsigned char> dict;  // the last kWindow bytes before this block
  bool last = false;
  std::vector<unsigned char> out;
  size_t outLen = 0;
  uLong crc = 0;
  bool done = false;
  std::optional<Error> err;
};

// A raw deflate stream at level 9 reused for every block a thread compresses.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Non-last blocks end with a sync flush: byte-aligned and without the final-block bit, so the next
  // block's bits follow on directly. The last one finishes the deflate stream.
  void Compress(Block& b) {
    b.crc = crc32(0L, b.in.data(), static_cast<uInt>(b.len));
    if (!ok_ || deflateReset(&zs_) != Z_OK) {
      b.err = Error("gzip: deflate init failed");
      return;
    }
    if (!b.dict.empty() &&
        deflateSetDictionary(&zs_, b.dict.data(), static_cast<uInt>(b.dict.size())) != Z_OK) {
      b.err = Error("gzip: deflate dictionary failed");
      return;
    }
    zs_.next_in = b.in.data();
    zs_.avail_in = static_cast<uInt>(b.len);
    size_t need = deflateBound(&zs_, b.len) + 64;
    if (b.out.size() < need) b.out.resize(need);
    b.outLen = 0;
    int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    while (true) {
      if (b.outLen == b.out.size()) b.out.resize(b.out.size() * 2);
      zs_.next_out = b.out.data() + b.outLen;
      zs_.avail_out = static_cast<uInt>(b.out.size() - b.outLen);
      int rc = deflate(&zs_, flush);
      b.outLen = b.out.size() - zs_.avail_out;
      if (rc == Z_STREAM_ERROR) {
        b.err = Error("gzip: deflate failed");
        return;
      }
      if (b.last ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return;
    }
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

std::string gzipHeader(const std::string& name) {
  // ID1 ID2 CM=deflate FLG=FNAME, MTIME 0, XFL 2 (slowest, best compression), OS 3 (Unix), name, NUL.
  std::string h("\x1f\x8b\x08\x08\0\0\0\0\x02\x03", 10);
  h += name;
  h.push_back('\0');
  return h;
}

void putLE32(unsigned char* p, uLong v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

// Workers take blocks from a queue and mark them done; the caller reads, queues and writes in order.
class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      workers_.emplace_back([this](std::stop_token st) { work(st); });
    }
  }
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }  // the jthreads join here

  void Submit(Block* b) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(b);
    }
    cv_.notify_one();
  }
  void Wait(Block* b) {
    std::unique_lock lk(mu_);
    doneCv_.wait(lk, [&] { return b->done; });
  }

 private:
  void work(std::stop_token) {
    Deflater d;
    while (true) {
      Block* b;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        b = queue_.front();
        queue_.pop_front();
      }
      d.Compress(*b);
      {
        std::lock_guard lk(mu_);
        b->done = true;
      }
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<Block*> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the members above go
};

// Fills the block; a short fill means the input has ended. After a read error the block keeps what was
// read and ends the stream, so the member stays well-formed.
void fillBlock(Block& b, const GzipReader& read, size_t blockSize, std::optional<Error>& readErr) {
  b.in.resize(blockSize);
  b.len = 0;
  b.done = false;
  b.err.reset();
  while (b.len < blockSize) {
    auto n = read(b.in.data() + b.len, blockSize - b.len);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    b.len += *n;
  }
  b.last = b.len < blockSize || readErr.has_value();
}

// Keeps the last kWindow bytes read so far: the next block's dictionary.
void carryWindow(std::vector<unsigned char>& tail, const Block& b) {
  if (b.len >= kWindow) {
    tail.assign(b.in.begin() + static_cast<ptrdiff_t>(b.len - kWindow), b.in.begin() + static_cast<ptrdiff_t>(b.len));
  } else {
    tail.insert(tail.end(), b.in.begin(), b.in.begin() + static_cast<ptrdiff_t>(b.len));
    if (tail.size() > kWindow) tail.erase(tail.begin(), tail.end() - static_cast<ptrdiff_t>(kWindow));
  }
}

}  // namespace

Status WriteGzip(const GzipReader& read, const GzipWriter& write, const std::string& name,
                 const GzipOptions& opt) {
  const size_t blockSize = std::max(opt.blockSize, kWindow);
  unsigned threads =
      opt.threads ? opt.threads : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxAutoThreads);
  const size_t maxInFlight =
      std::max<size_t>(2, static_cast<size_t>(threads) * std::max(1u, opt.inFlightPerThread));

  std::string header = gzipHeader(name);
  if (auto st = write(reinterpret_cast<const unsigned char*>(header.data()), header.size()); !st) return st;

  std::deque<std::unique_ptr<Block>> inFlight;
  std::vector<std::unique_ptr<Block>> spare;
  // One core: compress on the calling thread, same stream format. Declared after the blocks, so on any
  // return the workers finish what is queued and join before the blocks go.
  std::optional<Pool> pool;
  std::optional<Deflater> inline_;
  if (threads > 1) {
    pool.emplace(threads);
  } else {
    inline_.emplace();
  }
  std::vector<unsigned char> tail;  // the last kWindow bytes read so far
  std::optional<Error> readErr;
  bool ended = false;  // the last block has been queued
  uLong crc = crc32(0L, Z_NULL, 0);
  uLong total = 0;  // ISIZE is the length modulo 2^32

  auto finish = [&](Block& b) -> Status {
    if (pool) pool->Wait(&b);
    if (b.err) return Fail(*b.err);
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.len));
    total += static_cast<uLong>(b.len);
    return write(b.out.data(), b.outLen);
  };

  while (!ended || !inFlight.empty()) {
    while (!ended && inFlight.size() < maxInFlight) {
      std::unique_ptr<Block> b;
      if (!spare.empty()) {
        b = std::move(spare.back());
        spare.pop_back();
      } else {
        b = std::make_unique<Block>();
      }
      fillBlock(*b, read, blockSize, readErr);
      b->dict = tail;
      carryWindow(tail, *b);
      ended = b->last;
      if (pool) {
        pool->Submit(b.get());
      } else {
        inline_->Compress(*b);
        b->done = true;
      }
      inFlight.push_back(std::move(b));
    }
    std::unique_ptr<Block> front = std::move(inFlight.front());
    inFlight.pop_front();
    if (auto st = finish(*front); !st) return st;
    spare.push_back(std::move(front));
  }

  unsigned char trailer[8];
  putLE32(trailer, crc);
  putLE32(trailer + 4, total & 0xffffffffUL);
  if (auto st = write(trailer, sizeof trailer); !st) return st;
  if (readErr) return Fail(*readErr);
  return Ok();
}

}  // namespace tarnwell::backup
