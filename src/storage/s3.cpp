/*
 * Stores, reads, lists and deletes objects in one S3 bucket, with fullKey placing callers' keys
 * under an optional prefix. An upload goes out as one PutObject when the body fits in a single
 * part and as a multipart upload otherwise; either way the commit gate is asked just before the
 * request that makes the object visible. Before sending, Upload tries to abort multipart uploads
 * remembered as left open at the same bucket. The factories at the end turn a profile into
 * credentials, a client and rates, and choose between S3 and a local destination.
 */
#include "storage/s3.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "secrets/secrets.h"
#include "storage/local.h"
#include "storage/open_uploads.h"
#include "storage/s3download.h"
#include "storage/s3multipart.h"
#include "storage/s3xml.h"

namespace tarnwell::storage {

namespace {


// Reads until buf holds max bytes or the body ends.
Result<std::string> readUpTo(Body& body, int64_t max) {
  // The whole of max is allocated at once, so callers ask for no more than one part.
  std::string out(size_t(max), '\0');
  size_t got = 0;
  // A read may return less than asked for, so only 0 counts as the end. A result shorter than max
  // therefore tells the caller that the body is finished.
  while (got < out.size()) {
    auto n = body.Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

// Grows the part size when kPartSize would need too many parts. The + 1 covers the remainder that
// the division drops: were kMaxParts 10, a size of 105 would give 105 / 10 + 1 = 11, which fits in
// 10 parts, while parts of 10 would need 11.
int64_t partSizeFor(int64_t size) {
  if (size / kPartSize >= kMaxParts) return size / kMaxParts + 1;
  return kPartSize;
}

S3Destination::S3Destination(std::unique_ptr<S3Client> client, std::string bucket, std::string prefix)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

// Applying it twice changes nothing: with the prefix "a", "/x" becomes "a/x" and then stays so.
// Test relies on this, as it passes a full key to Upload and Delete. It also means that a caller's
// key already starting with "a/" is taken as placed.
std::string S3Destination::fullKey(std::string_view key) const {
  std::string k(key);
  if (!k.empty() && k[0] == '/') k.erase(0, 1);
  if (!prefix_.empty() && !k.starts_with(prefix_ + "/")) k = prefix_ + "/" + k;
  return k;
}

Result<std::string> S3Destination::putObject(const Context& ctx, const std::string& key, std::string data,
                                             RateLimit* limit) {
  S3Request req;
  req.op = "PutObject";
  req.method = "PUT";
  req.bucket = bucket_;
  req.key = key;
  // Lets the server check the bytes it received against the sender's checksum.
  req.headers = {{"x-amz-checksum-crc32", crc32Base64(crcOf(data))}};
  req.data = data;
  req.limit = limit;
  auto r = client_->Do(ctx, req);
  if (!r) return Fail(r.error());
  // The ETag header carries its value in quotes; they are stripped here as in Head, so the two
  // results can be compared.
  return trimQuotes(header(*r, "etag"));
}

Result<std::string> S3Destination::putGated(const Context& ctx, const std::string& key, std::string data,
                                            const CommitGate& gate, RateLimit* limit) {
  // One request both sends the bytes and shows the object: the gate is asked before it.
  if (gate) {
    if (auto st = gate(); !st) return Fail(st.error());
  }
  return putObject(ctx, key, std::move(data), limit);
}

Result<std::string> S3Destination::multipart(const Context& ctx, const std::string& key, Body& body,
                                             int64_t partSize, std::string first, std::string second,
                                             const CommitGate& gate, const Sending& sending) {
  // An empty first is the sign that the body's size is known and nothing has been read from it.
  // Otherwise first and second hold the bytes already taken from the stream, and must be sent
  // ahead of the rest.
  const bool windows = first.empty();
  MultipartUpload up(*client_, bucket_, key, where());
  up.Pace(sending.limit);
  if (windows) up.Report(sending.progress);
  // A failed Begin returns directly; the failures after it go through Abort.
  if (auto st = up.Begin(ctx); !st) return Fail(st.error());
  Status sent = windows ? up.SendWindows(ctx, body, partSize)
                        : up.SendStream(ctx, body, partSize, std::move(first), std::move(second));
  // Asked after the last part is sent and before Complete, because the object does not appear
  // until the upload is completed. A refusal is handled like a failed part and leads to Abort.
  if (sent && gate) sent = gate();
  Result<std::string> tag = sent ? up.Complete(ctx) : Fail(sent.error());
  if (!tag) return Fail(up.Abort(tag.error()));
  if (windows) body.SkipToEnd();
  return tag;
}

Result<std::string> S3Destination::Upload(const Context& ctx, const std::string& key, Body& body, int64_t,
                                          const ProgressFunc& progress, const CommitGate& gate) {
  std::string k = fullKey(key);
  if (progress) progress(0);
  dropOpenUploads(ctx);
  // One limiter for the whole upload. It is held here because Sending carries only a raw pointer,
  // which must stay valid until the last part has gone.
  auto limit = LimitFor(client_->Time(), rates_.upload);
  const Sending sending{limit.get(), progress};
  Result<std::string> tag;
  if (auto size = body.Size()) {
    int64_t ps = partSizeFor(*size);
    // A body of exactly one part still goes as a single request.
    if (*size <= ps) {
      auto data = readUpTo(body, *size);
      if (!data) return Fail(data.error().Wrapf("s3 PutObject {}/{}", bucket_, k));
      tag = putGated(ctx, k, std::move(*data), gate, sending.limit);
    } else {
      tag = multipart(ctx, k, body, ps, "", "", gate, sending);
    }
  } else {
    // The size is unknown, so up to two parts are read ahead to choose the method. Fewer than
    // kPartSize bytes, or exactly that many with nothing after them, go as one request; otherwise
    // both buffers are handed to the multipart upload.
    auto first = readUpTo(body, kPartSize);
    if (!first) return Fail(first.error().Wrapf("s3 PutObject {}/{}", bucket_, k));
    if (int64_t(first->size()) < kPartSize) {
      tag = putGated(ctx, k, std::move(*first), gate, sending.limit);
    } else {
      auto second = readUpTo(body, kPartSize);
      if (!second) return Fail(second.error().Wrapf("s3 UploadPart {}/{}", bucket_, k));
      if (second->empty()) {
        tag = putGated(ctx, k, std::move(*first), gate, sending.limit);
      } else {
        tag = multipart(ctx, k, body, kPartSize, std::move(*first), std::move(*second), gate, sending);
      }
    }
  }
  if (!tag) return tag;
  // Reported only on success, so a failed upload never reaches 100.
  if (progress) progress(100);
  return tag;
}

// The bucket's address without a key. It is given to each MultipartUpload and used again to look
// up open uploads, so both uses have to yield the same string.
std::string S3Destination::where() const { return client_->TargetOf(bucket_, "", {}).url; }

void S3Destination::dropOpenUploads(const Context& ctx) {
  for (const auto& u : OpenUploadsAt(where())) {
    S3Request abort;
    abort.op = "AbortMultipartUpload";
    abort.method = "DELETE";
    abort.bucket = bucket_;
    // Used as recorded, without going through fullKey again.
    abort.key = u.key;
    abort.query = {{"uploadId", u.upload_id}};
    // Each abort gets a timeout of its own, so one that hangs cannot hold up the new upload
    // without end.
    auto r = client_->Do(ctx.WithTimeout(kAbortTimeout), abort);
    // Stays null when the failure is not an S3 answer, such as a lost connection, and the entry is
    // then kept.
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
  // Without a content-length header the size keeps its default instead of being parsed from an
  // empty string.
  if (!len.empty()) h.size = std::strtoll(len.c_str(), nullptr, 10);
  h.checksum = trimQuotes(header(*r, "etag"));
  return h;
}

Result<int64_t> S3Destination::Download(const Context& ctx, const std::string& key, Sink& sink,
                                        const ProgressFunc& progress) {
  // The size and ETag are fetched first, since the ranged download is set up from them.
  auto head = Head(ctx, key);
  if (!head) return Fail(head.error());
  auto limit = LimitFor(client_->Time(), rates_.download);
  RangedDownload dl(ctx, *client_, bucket_, fullKey(key), std::move(*head), sink, shape_, limit.get());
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
    // The first request carries no token; each later one passes on the token of the page before,
    // until a page brings none.
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    auto r = client_->Do(ctx, req);
    // A failure on any page fails the whole listing, so callers such as retention never judge a
    // partial one.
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
  auto name = ProbeName();
  if (!name) return Fail(name.error());
  std::string key = fullKey(*name);
  StringBody body("tarnwell probe");
  // The 14 is the length of the probe text. No progress callback or gate is passed.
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

namespace {
Result<std::unique_ptr<S3Destination>> newS3(const config::CloudProfile& profile,
                                             std::shared_ptr<CredentialsProvider> creds, std::shared_ptr<Clock> clock) {
  S3ClientConfig cfg;
  cfg.region = profile.region.empty() ? "us-east-1" : profile.region;
  cfg.endpoint = profile.endpoint;
  cfg.pathStyle = profile.path_style;
  cfg.credentials = std::move(creds);
  cfg.clock = std::move(clock);
  auto client = S3Client::New(cfg);
  if (!client) return Fail(client.error());
  // Slashes at both ends are trimmed because fullKey adds its own between prefix and key; a prefix
  // of only slashes becomes empty and turns prefixing off.
  std::string prefix = profile.prefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  auto d = std::make_unique<S3Destination>(std::move(*client), profile.bucket, prefix);
  d->SetRates(RatesOf(profile));
  return d;
}
}  // namespace

Result<std::unique_ptr<S3Destination>> NewS3FromProfile(const Context&, const config::CloudProfile* profile,
                                                        std::shared_ptr<Clock> clock) {
  if (!profile) return Fail(Error("perfil de destino nulo"));
  std::shared_ptr<CredentialsProvider> creds;
  if (UsesAmbientAWS(profile)) {
    // The cache wraps the provider, so that credentials it has obtained can be used again across
    // requests.
    creds = std::make_shared<CredentialsCache>(std::make_shared<cliCredentialsProvider>());
  } else {
    // Both secrets are read here, so one that cannot be read fails the construction and not a
    // later request.
    auto ak = secrets::Get(profile->access_key_ref);
    if (!ak) return Fail(ak.error().Wrap("access key"));
    auto sk = secrets::Get(profile->secret_ref);
    if (!sk) return Fail(sk.error().Wrap("secret key"));
    creds = std::make_shared<StaticCredentialsProvider>(Credentials{*ak, *sk, "", "static", false, {}});
  }
  return newS3(*profile, std::move(creds), std::move(clock));
}

// Takes the keys as given and does not consult the secret store.
Result<std::unique_ptr<S3Destination>> NewS3WithKeys(const config::CloudProfile& profile, const std::string& accessKey,
                                                     const std::string& secretKey, std::shared_ptr<Clock> clock) {
  auto creds = std::make_shared<StaticCredentialsProvider>(Credentials{accessKey, secretKey, "", "static", false, {}});
  return newS3(profile, std::move(creds), std::move(clock));
}

Result<std::unique_ptr<Destination>> NewFromProfile(const Context& ctx, const config::CloudProfile* profile,
                                                    std::shared_ptr<Clock> clock) {
  if (!profile) return Fail(Error("perfil de destino nulo"));
  // Case and surrounding spaces are ignored, so " Local " matches; any other provider, an empty
  // one included, is treated as S3.
  if (ToLowerASCII(TrimSpace(profile->provider)) == "local") {
    auto d = NewLocalFromProfile(profile);
    if (!d) return Fail(d.error());
    (*d)->SetRates(RatesOf(*profile), std::move(clock));
    return std::unique_ptr<Destination>(std::move(*d));
  }
  auto d = NewS3FromProfile(ctx, profile, std::move(clock));
  if (!d) return Fail(d.error());
  return std::unique_ptr<Destination>(std::move(*d));
}

}  // namespace tarnwell::storage
