#include "storage/s3multipart.h"

#include <zlib.h>

#include <algorithm>
#include <thread>

#include "storage/open_uploads.h"
#include "storage/s3.h"
#include "storage/s3xml.h"

namespace tarnwell::storage {

namespace {

// Each part's CRC32 is computed through this much memory, whatever the part size.
constexpr size_t kChecksumBuffer = 256 * 1024;
// Waiting counts against kAbortTimeout: with 30 seconds and 500 ms between tries, an abort is
// asked for about 60 times at most.
constexpr auto kAbortPause = std::chrono::milliseconds(500);

// Loops because ReadAt may return less than asked. With a 256 KiB buffer, a 600 KiB window takes
// reads of 256, 256 and 88 KiB when each is filled. buf must not be empty, or want would be 0 and
// the read would pass for an early end of the body.
Result<uint32_t> crcOfWindow(Body& body, int64_t off, int64_t len, std::vector<char>& buf) {
  uLong c = crc32(0L, Z_NULL, 0);
  int64_t done = 0;
  while (done < len) {
    auto want = size_t(std::min<int64_t>(int64_t(buf.size()), len - done));
    auto n = body.ReadAt(off + done, std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error("read: the body ended before its announced size"));
    c = crc32(c, reinterpret_cast<const Bytef*>(buf.data()), uInt(*n));
    done += int64_t(*n);
  }
  return uint32_t(c);
}

}  // namespace

MultipartUpload::MultipartUpload(S3Client& client, std::string bucket, std::string key, std::string where)
    : client_(client), bucket_(std::move(bucket)), key_(std::move(key)), where_(std::move(where)) {}

Status MultipartUpload::Begin(const Context& ctx) {
  S3Request create;
  create.op = "CreateMultipartUpload";
  create.method = "POST";
  create.bucket = bucket_;
  create.key = key_;
  create.query = {{"uploads", ""}};
  create.headers = {{"x-amz-checksum-algorithm", "CRC32"}};
  auto created = client_.Do(ctx, create);
  if (!created) return Fail(created.error());
  uploadID_ = ParseUploadID(created->body);
  // ParseUploadID gives an empty string for unreadable XML as well as for a missing element.
  // Parts, completion and abort all name the upload by this ID, so nothing can follow without it.
  if (uploadID_.empty()) {
    return Fail(Error("s3 CreateMultipartUpload " + bucket_ + "/" + key_ + ": no UploadId in the answer"));
  }
  return Ok();
}

// Cancelling work_ can make the other sends fail too, so only the first error is kept: it is the
// cause, the later ones may be mere consequences. The wake-up reaches a feed in SendStream that is
// waiting for a free slot.
void MultipartUpload::fail(Error e) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(e);
  }
  work_.Cancel();
  cv_.notify_all();
}

Status MultipartUpload::sendPart(Part& p, Body& body, std::vector<char>& crcBuf) {
  uint32_t crc;
  if (p.inMemory) {
    crc = crcOf(p.data);
  } else {
    auto c = crcOfWindow(body, p.offset, p.length, crcBuf);
    if (!c) return Fail(c.error().Wrapf("s3 UploadPart {}/{} part {}", bucket_, key_, p.number));
    crc = *c;
  }
  p.crc = crc32Base64(crc);
  S3Request req;
  req.op = "UploadPart";
  req.method = "PUT";
  req.bucket = bucket_;
  req.key = key_;
  req.query = {{"partNumber", std::to_string(p.number)}, {"uploadId", uploadID_}};
  req.headers = {{"x-amz-checksum-crc32", p.crc}};
  req.payloadHash = std::string(kUnsignedPayload);
  req.limit = limit_;
  if (progress_) req.onSent = [this, &p](int64_t upTo) { credit(p, upTo); };
  if (p.inMemory) {
    req.data = p.data;
  } else {
    req.window = &body;
    req.windowOffset = p.offset;
    req.windowLength = p.length;
  }
  auto r = client_.Do(work_, req);
  if (!r) return Fail(r.error());
  p.etag = header(*r, "etag");
  return Ok();
}

void MultipartUpload::sender(Body& body, bool windows) {
  std::vector<char> crcBuf(windows ? kChecksumBuffer : 0);
  for (;;) {
    Part* p = nullptr;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
      // Reached with an empty queue only once closed_ is set, so parts queued before the close are
      // still taken.
      if (queue_.empty()) return;
      p = queue_.front();
      queue_.pop_front();
    }
    // After a failure the remaining parts are still taken off the queue and counted down, just not
    // sent.
    bool skip;
    {
      std::lock_guard lock(mu_);
      skip = failure_.has_value();
    }
    if (!skip) {
      if (auto st = sendPart(*p, body, crcBuf); !st) fail(st.error());
    }
    {
      std::lock_guard lock(mu_);
      if (p->inMemory) {
        // The buffer goes back for SendStream to refill; number, etag and crc stay in the part
        // because Complete needs them.
        spare_.push_back(std::move(p->data));
        p->data.clear();
      }
      unfinished_--;
    }
    cv_.notify_all();
  }
}

// parts_ owns the part for the life of the upload, while queue_ only points at it. Queueing and
// counting happen under one lock, so no sender can count a part down before it was counted up.
void MultipartUpload::push(std::unique_ptr<Part> p) {
  std::lock_guard lock(mu_);
  queue_.push_back(p.get());
  parts_.push_back(std::move(p));
  unfinished_++;
  cv_.notify_all();
}

Status MultipartUpload::sendAll(const Context& ctx, Body& body, bool windows, const std::function<void()>& feed) {
  work_ = ctx.WithCancel();
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kPartsInFlight; i++) senders.emplace_back([this, &body, windows] { sender(body, windows); });
    feed();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (progress_ && total_ > 0) reportUntilDone();
  }  // the senders are joined here
  if (failure_) return Fail(*failure_);
  return Ok();
}

Status MultipartUpload::SendWindows(const Context& ctx, Body& body, int64_t partSize) {
  total_ = *body.Size();
  return sendAll(ctx, body, true, [&] {
    int64_t size = *body.Size();
    int number = 1;
    for (int64_t off = 0; off < size; off += partSize) {
      auto p = std::make_unique<Part>();
      p->number = number++;
      p->offset = off;
      p->length = std::min(partSize, size - off);
      push(std::move(p));
    }
  });
}

Status MultipartUpload::SendStream(const Context& ctx, Body& body, int64_t partSize, std::string first,
                                   std::string second) {
  auto mem = [](int n, std::string data) {
    auto p = std::make_unique<Part>();
    p->number = n;
    p->length = int64_t(data.size());
    p->data = std::move(data);
    p->inMemory = true;
    return p;
  };
  return sendAll(ctx, body, false, [&] {
    push(mem(1, std::move(first)));
    push(mem(2, std::move(second)));
    for (int number = 3;; number++) {
      std::string buf;
      {
        // Memory stays bounded: no more parts read ahead than the senders can take.
        std::unique_lock lock(mu_);
        // The part about to be read takes the free slot. A failure also ends the wait, so the rest
        // of the body is not read for nothing.
        cv_.wait(lock, [&] { return unfinished_ < size_t(kPartsInFlight) || failure_; });
        if (failure_) break;
        if (!spare_.empty()) {
          buf = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      buf.resize(size_t(partSize));
      size_t got = 0;
      std::optional<Error> readErr;
      // Read may return less than asked, so the buffer is filled in a loop; only the end of the
      // body leaves a part short.
      while (got < buf.size()) {
        auto n = body.Read(std::span<char>(buf.data() + got, buf.size() - got));
        if (!n) {
          readErr = n.error();
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      if (readErr) {
        fail(*readErr);
        break;
      }
      if (got == 0) break;
      // Checked after the read, so a body that ends exactly with part kMaxParts passes: the next
      // turn reads nothing and leaves the loop above.
      if (number > kMaxParts) {
        fail(Error::Format("s3 UploadPart {}/{}: the body needs more than {} parts", bucket_, key_, kMaxParts));
        break;
      }
      buf.resize(got);
      push(mem(number, std::move(buf)));
    }
  });
}

void MultipartUpload::credit(Part& p, int64_t upTo) {
  if (upTo <= p.credited) return;
  const int64_t add = upTo - p.credited;
  p.credited = upTo;
  const int64_t before = sent_.fetch_add(add);
  if (total_ <= 0 || before * 100 / total_ == (before + add) * 100 / total_) return;
  // Taking the lock orders this change before the reporter's next look, so the wake-up is not lost.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

int MultipartUpload::percent() const {
  return int(std::min<int64_t>(99, sent_.load() * 100 / total_));
}

void MultipartUpload::reportUntilDone() {
  int reported = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return unfinished_ == 0 || percent() > reported; });
    if (unfinished_ == 0) return;
    reported = percent();
    lock.unlock();
    progress_(reported);
    lock.lock();
  }
}

Result<std::string> MultipartUpload::Complete(const Context& ctx) {
  std::vector<CompletedPart> done;
  done.reserve(parts_.size());
  // One thread pushes the parts in rising number order, so parts_ is already in the order the
  // request lists them.
  for (const auto& p : parts_) done.push_back({p->number, p->etag, p->crc});
  S3Request complete;
  complete.op = "CompleteMultipartUpload";
  complete.method = "POST";
  complete.bucket = bucket_;
  complete.key = key_;
  complete.query = {{"uploadId", uploadID_}};
  const std::string xml = CompleteRequestXML(done);  // the request only points at it
  complete.data = xml;
  auto r = client_.Do(ctx, complete);
  if (!r) return Fail(r.error());
  // S3 may answer 200 and still report an error in the body.
  auto answer = ParseCompleteAnswer(r->status, r->body);
  if (answer.error) {
    const S3Error& se = *answer.error;
    // The S3Error is attached as well as printed, so callers can look up its status and code with
    // Find.
    return Fail(Error(fmt::format("status {}: {}: {}", se.status, se.code, se.message))
                    .With(se)
                    .Wrapf("s3 CompleteMultipartUpload {}/{}", bucket_, key_));
  }
  std::string etag = answer.etag;
  if (etag.empty()) etag = trimQuotes(header(*r, "etag"));
  return etag;
}

Error MultipartUpload::Abort(const Error& cause) {
  // No parts left behind, even when the caller's context has ended.
  Context abortCtx = Context::Background().WithTimeout(kAbortTimeout);
  S3Request abort;
  abort.op = "AbortMultipartUpload";
  abort.method = "DELETE";
  abort.bucket = bucket_;
  abort.key = key_;
  abort.query = {{"uploadId", uploadID_}};
  // Parts left behind are billed until someone aborts them: while the service is away (no answer, or a
  // passing server error), keep asking until it answers or the abort's own time runs out.
  auto r = client_.Do(abortCtx, abort);
  while (!r && passingFailure(r.error()) && abortCtx.SleepFor(kAbortPause)) r = client_.Do(abortCtx, abort);
  // A refusal that passingFailure does not count as passing ends the loop at once and lands here
  // too, so that upload is remembered as well.
  if (!r) {
    // Still no answer: tell the server at the next upload to this bucket.
    (void)RememberOpenUpload({where_, key_, uploadID_});
    return Error(cause.Text() + " (" + r.error().Text() + ")");
  }
  return cause;
}

}  // namespace tarnwell::storage
