#include "storage/s3download.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/retry.h"

namespace tarnwell::storage {

namespace {

constexpr std::string_view kChangedText = "o objeto mudou durante o download";

struct ContentRange {
  int64_t first = 0, last = 0, total = 0;
};

// Reads a number and the character that must follow it (none at the end).
bool readNumber(std::string_view& v, int64_t& out, char then) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p == v.data()) return false;
  v.remove_prefix(size_t(p - v.data()));
  if (then == 0) return v.empty();
  if (v.empty() || v.front() != then) return false;
  v.remove_prefix(1);
  return true;
}

// "bytes FIRST-LAST/TOTAL", as a 206 answer carries it.
std::optional<ContentRange> parseContentRange(std::string_view v) {
  ContentRange cr;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  if (!readNumber(v, cr.first, '-') || !readNumber(v, cr.last, '/') || !readNumber(v, cr.total, 0))
    return std::nullopt;
  return cr;
}

std::string headerOf(const S3Response& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

std::string unquoted(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

Error changed() {
  return Error(std::string(kChangedText)).With(ObjectChanged{});
}

}  // namespace

// One attempt's answer for a range, written at the range's place in the sink. Bytes past the range are
// refused; bytes a retry writes again are counted once for progress.
class RangedDownload::WindowSink final : public Sink {
 public:
  WindowSink(RangedDownload& dl, Range r, int64_t& credited) : dl_(dl), r_(r), credited_(credited) {}

  Status WriteAt(int64_t off, std::span<const char> data) override {
    const int64_t end = off + int64_t(data.size());
    if (end > r_.len) {
      refused_ = true;
      return Failf("the answer is longer than the {} bytes asked", r_.len);
    }
    if (auto st = dl_.sink_.WriteAt(r_.off + off, data); !st) {
      refused_ = true;
      return st;
    }
    if (end > credited_) {
      dl_.credit(end - credited_);
      credited_ = end;
    }
    return Ok();
  }
  // The sink failed or the server sent too much: asking again would not help.
  bool refused() const { return refused_; }

 private:
  RangedDownload& dl_;
  const Range r_;
  int64_t& credited_;  // bytes of this range already counted, across attempts
  bool refused_ = false;
};

RangedDownload::RangedDownload(const Context& ctx, S3Client& client, std::string bucket, std::string key,
                               HeadInfo head, Sink& sink, DownloadShape shape, RateLimit* limit)
    : client_(client),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      head_(std::move(head)),
      sink_(sink),
      shape_(shape),
      limit_(limit),
      ctx_(ctx),
      work_(ctx.WithCancel()) {
  shape_.workers = std::max(shape_.workers, 1);
  shape_.attempts = std::max(shape_.attempts, 1);
  if (shape_.window <= 0) shape_.window = DownloadShape{}.window;
}

Result<int64_t> RangedDownload::Run(const ProgressFunc& progress) {
  const int64_t size = head_.size;
  if (progress) progress(0);
  if (size > 0) {
    const int64_t windows = (size + shape_.window - 1) / shape_.window;
    const int workers = int(std::min<int64_t>(shape_.workers, windows));
    running_ = workers;  // before any worker starts: they count it down
    std::vector<std::jthread> threads;
    for (int i = 0; i < workers; i++) threads.emplace_back([this] { worker(); });
    reportUntilDone(progress);
  }  // the workers are joined here, whatever the outcome
  if (!failure_ && done_.load() == size) {
    if (progress) progress(100);
    return size;
  }
  // Workers stop early only after a failure or when the caller's context ends.
  if (ctx_.Done()) return Fail(ctx_.Err().error().Wrapf("s3 download {}/{}", bucket_, key_));
  if (failure_) return Fail(*failure_);
  return Failf("s3 download {}/{}: stopped after {} of {} bytes", bucket_, key_, done_.load(), size);
}

// Progress from this thread alone, so it never goes back and no lock is held while it runs.
void RangedDownload::reportUntilDone(const ProgressFunc& progress) {
  int reported = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return running_ == 0 || percent() > reported; });
    if (running_ == 0) return;
    reported = percent();
    lock.unlock();
    if (progress) progress(reported);
    lock.lock();
  }
}

void RangedDownload::worker() {
  while (auto r = nextRange()) {
    if (auto st = fetch(*r); !st) {
      fail(st.error());
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    running_--;
  }
  cv_.notify_all();
}

std::optional<RangedDownload::Range> RangedDownload::nextRange() {
  std::lock_guard lock(mu_);
  if (failure_ || work_.Done() || next_ >= head_.size) return std::nullopt;
  Range r{next_, std::min(shape_.window, head_.size - next_)};
  next_ += r.len;
  return r;
}

Status RangedDownload::fetch(const Range& r) {
  int64_t credited = 0;
  bool fatal = false;
  RetryPolicy p{.attempts = shape_.attempts,
                .first_wait = shape_.pause,
                .retryable = [&](const Error&) { return !fatal; }};
  auto st = RetryStatus(work_, client_.Time(), p, [&](int) -> Status {
    Outcome o = fetchOnce(r, credited);
    if (o.verdict == Verdict::ok) return Ok();
    fatal = o.verdict == Verdict::fatal;
    return Fail(*o.err);
  });
  if (!st) return Fail(rangeError(r, st.error()));
  return Ok();
}

RangedDownload::Outcome RangedDownload::fetchOnce(const Range& r, int64_t& credited) {
  WindowSink into(*this, r, credited);
  S3Request req;
  req.op = "GetObject";
  req.method = "GET";
  req.bucket = bucket_;
  req.key = key_;
  req.headers = {{"Range", fmt::format("bytes={}-{}", r.off, r.off + r.len - 1)}};
  // Every range from the same version of the object, or a 412.
  if (!head_.checksum.empty()) req.headers.emplace_back("If-Match", "\"" + head_.checksum + "\"");
  req.into = &into;
  req.limit = limit_;
  req.stallSeconds = shape_.stallSeconds;
  auto resp = client_.Do(work_, req);
  if (!resp) return judgeFailure(resp.error(), into);
  return judgeAnswer(r, *resp);
}

RangedDownload::Outcome RangedDownload::judgeAnswer(const Range& r, const S3Response& resp) const {
  const std::string etag = unquoted(headerOf(resp, "etag"));
  if (!head_.checksum.empty() && !etag.empty() && etag != head_.checksum) return {Verdict::fatal, changed()};
  if (resp.status == 206) {
    auto cr = parseContentRange(headerOf(resp, "content-range"));
    if (!cr) return {Verdict::fatal, Error("a partial answer without a readable Content-Range")};
    if (cr->total != head_.size) return {Verdict::fatal, changed()};
    if (cr->first != r.off)
      return {Verdict::fatal, Error::Format("the server sent bytes from {} instead", cr->first)};
  } else if (resp.status != 200 || r.off != 0 || r.len != head_.size) {
    return {Verdict::fatal, Error::Format("status {} for a range", resp.status)};
  }
  if (resp.received != r.len)
    return {Verdict::retry, Error::Format("the answer ended after {} of {} bytes", resp.received, r.len)};
  return {};
}

RangedDownload::Outcome RangedDownload::judgeFailure(const Error& e, const WindowSink& into) const {
  if (into.refused() || work_.Done()) return {Verdict::fatal, e};
  const S3Error* se = e.Find<S3Error>();
  // Since the HEAD the object was replaced (412), shrank below this range (416) or went away (404).
  if (se && (se->status == 412 || se->status == 416 || se->status == 404)) return {Verdict::fatal, changed()};
  return {passingFailure(e) ? Verdict::retry : Verdict::fatal, e};
}

void RangedDownload::credit(int64_t bytes) {
  const int64_t before = done_.fetch_add(bytes);
  const int64_t size = head_.size;
  if (before * 100 / size == (before + bytes) * 100 / size) return;
  // Taking the lock orders this change before the reporter's next look, so the wake-up is not lost.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void RangedDownload::fail(Error e) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(e);
  }
  work_.Cancel();
}

int RangedDownload::percent() const {
  return int(std::min<int64_t>(99, done_.load() * 100 / head_.size));
}

Error RangedDownload::rangeError(const Range& r, const Error& cause) const {
  return cause.Wrapf("s3 download {}/{} bytes {}-{}", bucket_, key_, r.off, r.off + r.len - 1);
}

}  // namespace tarnwell::storage
