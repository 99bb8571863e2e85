#include "storage/s3.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "secrets/secrets.h"
#include "storage/local.h"
#include "storage/open_uploads.h"
#include "storage/s3download.h"
#include "storage/s3xml.h"

namespace tarnwell::storage {

namespace {

// Each part's CRC32 is computed through this much memory, whatever the part size.
constexpr size_t kChecksumBuffer = 256 * 1024;
// A failed upload is aborted even when the caller's context has ended, within this time.
constexpr auto kAbortTimeout = std::chrono::seconds(30);
constexpr auto kAbortPause = std::chrono::milliseconds(500);

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string header(const S3Response& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

uint32_t crcOf(std::string_view data) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB a call; parts are far smaller, but stay correct anyway.
  while (!data.empty()) {
    auto n = std::min<size_t>(data.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), uInt(n));
    data.remove_prefix(n);
  }
  return uint32_t(c);
}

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

// Reads until buf holds max bytes or the body ends.
Result<std::string> readUpTo(Body& body, int64_t max) {
  std::string out(size_t(max), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = body.Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

struct Part {
  int number = 0;
  int64_t offset = 0, length = 0;  // window of a random-access body
  std::string data;                // or the bytes, for a body read straight through
  bool inMemory = false;
  std::string etag;
  std::string crc;
};

}  // namespace

int64_t partSizeFor(int64_t size) {
  if (size / kPartSize >= kMaxParts) return size / kMaxParts + 1;
  return kPartSize;
}

S3Destination::S3Destination(std::unique_ptr<S3Client> client, std::string bucket, std::string prefix)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

std::string S3Destination::fullKey(std::string_view key) const {
  std::string k(key);
  if (!k.empty() && k[0] == '/') k.erase(0, 1);
  if (!prefix_.empty() && !k.starts_with(prefix_ + "/")) k = prefix_ + "/" + k;
  return k;
}

Result<std::string> S3Destination::putObject(const Context& ctx, const std::string& key, std::string data) {
  S3Request req;
  req.op = "PutObject";
  req.method = "PUT";
  req.bucket = bucket_;
  req.key = key;
  req.headers = {{"x-amz-checksum-crc32", crc32Base64(crcOf(data))}};
  req.data = data;
  auto r = client_->Do(ctx, req);
  if (!r) return Fail(r.error());
  return trimQuotes(header(*r, "etag"));
}

Result<std::string> S3Destination::multipart(const Context& ctx, const std::string& key, Body& body,
                                             int64_t partSize, std::string first, std::string second) {
  const bool windows = first.empty();
  S3Request create;
  create.op = "CreateMultipartUpload";
  create.method = "POST";
  create.bucket = bucket_;
  create.key = key;
  create.query = {{"uploads", ""}};
  create.headers = {{"x-amz-checksum-algorithm", "CRC32"}};
  auto created = client_->Do(ctx, create);
  if (!created) return Fail(created.error());
  std::string uploadID = ParseUploadID(created->body);
  if (uploadID.empty()) return Fail(Error("s3 CreateMultipartUpload " + bucket_ + "/" + key + ": no UploadId in the answer"));

  Context work = ctx.WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Part>> parts;  // every part, in order (addresses stay put)
  std::deque<Part*> queue;                  // parts waiting for a sender
  size_t unfinished = 0;                    // queued or being sent
  bool closed = false;
  std::optional<Error> failure;
  std::vector<std::string> spare;  // buffers of finished in-memory parts, for reuse

  auto fail = [&](Error e) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(e);
    }
    work.Cancel();
    cv.notify_all();
  };

  auto send = [&](Part& p, std::vector<char>& crcBuf) -> Status {
    uint32_t crc;
    if (p.inMemory) {
      crc = crcOf(p.data);
    } else {
      auto c = crcOfWindow(body, p.offset, p.length, crcBuf);
      if (!c) return Fail(c.error().Wrapf("s3 UploadPart {}/{} part {}", bucket_, key, p.number));
      crc = *c;
    }
    p.crc = crc32Base64(crc);
    S3Request req;
    req.op = "UploadPart";
    req.method = "PUT";
    req.bucket = bucket_;
    req.key = key;
    req.query = {{"partNumber", std::to_string(p.number)}, {"uploadId", uploadID}};
    req.headers = {{"x-amz-checksum-crc32", p.crc}};
    req.payloadHash = std::string(kUnsignedPayload);
    if (p.inMemory) {
      req.data = p.data;
    } else {
      req.window = &body;
      req.windowOffset = p.offset;
      req.windowLength = p.length;
    }
    auto r = client_->Do(work, req);
    if (!r) return Fail(r.error());
    p.etag = header(*r, "etag");
    return Ok();
  };

  std::vector<std::jthread> senders;
  for (int i = 0; i < kPartsInFlight; i++) {
    senders.emplace_back([&] {
      std::vector<char> crcBuf(windows ? kChecksumBuffer : 0);
      for (;;) {
        Part* p = nullptr;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !queue.empty() || closed; });
          if (queue.empty()) return;
          p = queue.front();
          queue.pop_front();
        }
        bool skip;
        {
          std::lock_guard lock(mu);
          skip = failure.has_value();
        }
        if (!skip) {
          if (auto st = send(*p, crcBuf); !st) fail(st.error());
        }
        {
          std::lock_guard lock(mu);
          if (p->inMemory) {
            spare.push_back(std::move(p->data));
            p->data.clear();
          }
          unfinished--;
        }
        cv.notify_all();
      }
    });
  }

  auto push = [&](std::unique_ptr<Part> p) {
    std::lock_guard lock(mu);
    queue.push_back(p.get());
    parts.push_back(std::move(p));
    unfinished++;
    cv.notify_all();
  };

  if (windows) {
    int64_t size = *body.Size();
    int number = 1;
    for (int64_t off = 0; off < size; off += partSize) {
      auto p = std::make_unique<Part>();
      p->number = number++;
      p->offset = off;
      p->length = std::min(partSize, size - off);
      push(std::move(p));
    }
  } else {
    auto mem = [](int n, std::string data) {
      auto p = std::make_unique<Part>();
      p->number = n;
      p->length = int64_t(data.size());
      p->data = std::move(data);
      p->inMemory = true;
      return p;
    };
    push(mem(1, std::move(first)));
    push(mem(2, std::move(second)));
    for (int number = 3;; number++) {
      std::string buf;
      {
        // Memory stays bounded: no more parts read ahead than the senders can take.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return unfinished < size_t(kPartsInFlight) || failure; });
        if (failure) break;
        if (!spare.empty()) {
          buf = std::move(spare.back());
          spare.pop_back();
        }
      }
      buf.resize(size_t(partSize));
      size_t got = 0;
      std::optional<Error> readErr;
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
      if (number > kMaxParts) {
        fail(
            Error::Format("s3 UploadPart {}/{}: the body needs more than {} parts", bucket_, key, kMaxParts));
        break;
      }
      buf.resize(got);
      push(mem(number, std::move(buf)));
    }
  }
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  senders.clear();  // joins

  std::string etag;
  if (!failure) {
    std::vector<CompletedPart> done;
    done.reserve(parts.size());
    for (const auto& p : parts) done.push_back({p->number, p->etag, p->crc});
    std::string xml = CompleteRequestXML(done);
    S3Request complete;
    complete.op = "CompleteMultipartUpload";
    complete.method = "POST";
    complete.bucket = bucket_;
    complete.key = key;
    complete.query = {{"uploadId", uploadID}};
    complete.data = xml;
    auto r = client_->Do(ctx, complete);
    if (!r) {
      failure = r.error();
    } else {
      // S3 may answer 200 and still report an error in the body.
      auto answer = ParseCompleteAnswer(r->status, r->body);
      if (answer.error) {
        const S3Error& se = *answer.error;
        failure = Error(fmt::format("status {}: {}: {}", se.status, se.code, se.message))
                      .With(se)
                      .Wrapf("s3 CompleteMultipartUpload {}/{}", bucket_, key);
      } else {
        etag = answer.etag;
        if (etag.empty()) etag = trimQuotes(header(*r, "etag"));
      }
    }
  }
  if (failure) {
    // No parts left behind, even when the caller's context has ended.
    Context abortCtx = Context::Background().WithTimeout(kAbortTimeout);
    S3Request abort;
    abort.op = "AbortMultipartUpload";
    abort.method = "DELETE";
    abort.bucket = bucket_;
    abort.key = key;
    abort.query = {{"uploadId", uploadID}};
    // Parts left behind are billed until someone aborts them: while the service is away (no answer, or a
    // passing server error), keep asking until it answers or the abort's own time runs out.
    auto r = client_->Do(abortCtx, abort);
    while (!r && passingFailure(r.error()) && abortCtx.SleepFor(kAbortPause))
      r = client_->Do(abortCtx, abort);
    if (!r) {
      // Still no answer: tell the server at the next upload to this bucket.
      (void)RememberOpenUpload({where(), key, uploadID});
      return Fail(Error(failure->Text() + " (" + r.error().Text() + ")"));
    }
    return Fail(*failure);
  }
  if (windows) body.SkipToEnd();
  return etag;
}

Result<std::string> S3Destination::Upload(const Context& ctx, const std::string& key, Body& body, int64_t,
                                          const ProgressFunc& progress) {
  std::string k = fullKey(key);
  if (progress) progress(0);
  dropOpenUploads(ctx);
  Result<std::string> tag;
  if (auto size = body.Size()) {
    int64_t ps = partSizeFor(*size);
    if (*size <= ps) {
      auto data = readUpTo(body, *size);
      if (!data) return Fail(data.error().Wrapf("s3 PutObject {}/{}", bucket_, k));
      tag = putObject(ctx, k, std::move(*data));
    } else {
      tag = multipart(ctx, k, body, ps, "", "");
    }
  } else {
    auto first = readUpTo(body, kPartSize);
    if (!first) return Fail(first.error().Wrapf("s3 PutObject {}/{}", bucket_, k));
    if (int64_t(first->size()) < kPartSize) {
      tag = putObject(ctx, k, std::move(*first));
    } else {
      auto second = readUpTo(body, kPartSize);
      if (!second) return Fail(second.error().Wrapf("s3 UploadPart {}/{}", bucket_, k));
      if (second->empty()) {
        tag = putObject(ctx, k, std::move(*first));
      } else {
        tag = multipart(ctx, k, body, kPartSize, std::move(*first), std::move(*second));
      }
    }
  }
  if (!tag) return tag;
  if (progress) progress(100);
  return tag;
}

std::string S3Destination::where() const { return client_->TargetOf(bucket_, "", {}).url; }

void S3Destination::dropOpenUploads(const Context& ctx) {
  for (const auto& u : OpenUploadsAt(where())) {
    S3Request abort;
    abort.op = "AbortMultipartUpload";
    abort.method = "DELETE";
    abort.bucket = bucket_;
    abort.key = u.key;
    abort.query = {{"uploadId", u.upload_id}};
    auto r = client_->Do(ctx.WithTimeout(kAbortTimeout), abort);
    const S3Error* se = r ? nullptr : r.error().Find<S3Error>();
    // Gone already (404) counts as dropped; any other failure leaves it for the next time.
    if (r || (se && se->status == 404)) (void)ForgetOpenUpload(u.upload_id);
  }
}

Result<HeadInfo> S3Destination::Head(const Context& ctx, const std::string& key) {
  S3Request req;
  req.op = "HeadObject";
  req.method = "HEAD";
  req.bucket = bucket_;
  req.key = fullKey(key);
  auto r = client_->Do(ctx, req);
  if (!r) return Fail(r.error());
  HeadInfo h;
  std::string len = header(*r, "content-length");
  if (!len.empty()) h.size = std::strtoll(len.c_str(), nullptr, 10);
  h.checksum = trimQuotes(header(*r, "etag"));
  return h;
}

Result<int64_t> S3Destination::Download(const Context& ctx, const std::string& key, Sink& sink,
                                        const ProgressFunc& progress) {
  auto head = Head(ctx, key);
  if (!head) return Fail(head.error());
  RangedDownload dl(ctx, *client_, bucket_, fullKey(key), std::move(*head), sink, shape_);
  return dl.Run(progress);
}

Status S3Destination::Delete(const Context& ctx, const std::string& key) {
  S3Request req;
  req.op = "DeleteObject";
  req.method = "DELETE";
  req.bucket = bucket_;
  req.key = fullKey(key);
  auto r = client_->Do(ctx, req);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<ObjectInfo>> S3Destination::ListByPrefix(const Context& ctx, const std::string& prefix) {
  std::string p = fullKey(prefix);
  std::vector<ObjectInfo> out;
  std::string token;
  // A server that hands out a token it gave before would keep the listing going for ever.
  std::set<std::string> seen;
  for (;;) {
    S3Request req;
    req.op = "ListObjectsV2";
    req.method = "GET";
    req.bucket = bucket_;
    req.query = {{"list-type", "2"}, {"prefix", p}};
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    auto r = client_->Do(ctx, req);
    if (!r) return Fail(r.error());
    auto page = ParseListAnswer(r->body);
    if (!page) return Fail(page.error().Wrapf("s3 ListObjectsV2 {}", bucket_));
    for (auto& o : page->objects) out.push_back(std::move(o));
    token = std::move(page->nextToken);
    if (token.empty()) break;
    if (!seen.insert(token).second)
      return Fail(Error::Format("s3 ListObjectsV2 {}: the server repeated a continuation token", bucket_));
  }
  return out;
}

Status S3Destination::Test(const Context& ctx) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string key = fullKey(fmt::format(".probe/{}.txt", ns.count()));
  StringBody body("tarnwell probe");
  if (auto r = Upload(ctx, key, body, 14, nullptr); !r) return Fail(r.error().Wrap("upload probe"));
  if (auto st = Delete(ctx, key); !st) return Fail(st.error().Wrap("delete probe"));
  // Some keys may write and delete but not look at the bucket: the probe already proved what matters.
  S3Request head;
  head.op = "HeadBucket";
  head.method = "HEAD";
  head.bucket = bucket_;
  (void)client_->Do(ctx, head);
  return Ok();
}

bool UsesAmbientAWS(const config::CloudProfile* profile) {
  return profile && secrets::UsesAWSDefault(profile->access_key_ref, profile->secret_ref);
}

Result<std::unique_ptr<S3Destination>> NewS3FromProfile(const Context&, const config::CloudProfile* profile) {
  if (!profile) return Fail(Error("perfil de destino nulo"));
  std::shared_ptr<CredentialsProvider> creds;
  if (UsesAmbientAWS(profile)) {
    creds = std::make_shared<CredentialsCache>(std::make_shared<cliCredentialsProvider>());
  } else {
    auto ak = secrets::Get(profile->access_key_ref);
    if (!ak) return Fail(ak.error().Wrap("access key"));
    auto sk = secrets::Get(profile->secret_ref);
    if (!sk) return Fail(sk.error().Wrap("secret key"));
    creds = std::make_shared<StaticCredentialsProvider>(Credentials{*ak, *sk, "", "static", false, {}});
  }
  S3ClientConfig cfg;
  cfg.region = profile->region.empty() ? "us-east-1" : profile->region;
  cfg.endpoint = profile->endpoint;
  cfg.pathStyle = profile->path_style;
  cfg.credentials = creds;
  auto client = S3Client::New(cfg);
  if (!client) return Fail(client.error());
  std::string prefix = profile->prefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return std::make_unique<S3Destination>(std::move(*client), profile->bucket, prefix);
}

Result<std::unique_ptr<Destination>> NewFromProfile(const Context& ctx, const config::CloudProfile* profile) {
  if (!profile) return Fail(Error("perfil de destino nulo"));
  if (ToLowerASCII(TrimSpace(profile->provider)) == "local") {
    auto d = NewLocalFromProfile(profile);
    if (!d) return Fail(d.error());
    return std::unique_ptr<Destination>(std::move(*d));
  }
  auto d = NewS3FromProfile(ctx, profile);
  if (!d) return Fail(d.error());
  return std::unique_ptr<Destination>(std::move(*d));
}

}  // namespace tarnwell::storage
