// Against a real S3-compatible server (s3rver) behind the signature-checking proxy (scripts/services/s3.sh),
// cross-checked with Debian's AWS CLI.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "process/process.h"
#include "helpers.h"
#include "secrets/secrets.h"
#include "storage/open_uploads.h"
#include "storage/retention.h"
#include "storage/s3.h"
#include "support/testenv.h"

namespace tarnwell::storage {
namespace {

using nlohmann::json;
using testing::env;
using testing::TempDir;

// The root context of these tests. It is not cancelled itself: a test that needs to end something
// derives its own with WithCancel or WithTimeout, and keeps using bg for the checks that follow.
const Context bg = Context::Background();
// 64-bit, so products such as 64 * MiB are worked out in int64_t, the type in which sizes and
// offsets are passed.
constexpr int64_t MiB = 1 << 20;

// The environment is read anew by each instance, through the member initialisers. ok() looks at
// the endpoint, the request log and the home folder; an empty bucket or key does not make it
// false.
struct S3Env {
  std::string endpoint = env("TARNWELL_TEST_S3_ENDPOINT");
  std::string bucket = env("TARNWELL_TEST_S3_BUCKET");
  std::string accessKey = env("TARNWELL_TEST_S3_ACCESS_KEY");
  std::string secretKey = env("TARNWELL_TEST_S3_SECRET_KEY");
  std::string requestLog = env("TARNWELL_TEST_S3_REQUEST_LOG");
  std::string home = env("TARNWELL_TEST_S3_HOME");
  bool ok() const { return !endpoint.empty() && !requestLog.empty() && !home.empty(); }
};

#define REQUIRE_S3() REQUIRE_SERVICE(S3Env().ok(), "the S3 test server (TARNWELL_TEST_S3_ENDPOINT)")

// A key space of its own for every test, so parallel tests and reruns never meet.
std::string uniq() {
  // Three parts keep the names apart: the pid for processes running at once, the clock for reruns
  // that get the same pid, and the counter for calls within one process. A result looks like
  // t4321-123456789-0. It holds no slash or other character that a query would encode, so the same
  // text is found in a logged path and in a logged query.
  static std::atomic<int> n{0};
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("t{}-{}-{}", ::getpid(), ns % 1000000000, n++);
}

// An empty secret or endpoint means the one from the environment, so a test passes just what it
// wants different: a wrong secret, a session token, another server's address, or the bucket in the
// host name. The prefix is the folder the destination puts its keys in; with "" the keys are used
// as given.
std::unique_ptr<S3Destination> newDest(const std::string& prefix, const std::string& secret = "",
                                       const std::string& token = "", std::string endpoint = "",
                                       bool pathStyle = true) {
  S3Env e;
  if (endpoint.empty()) endpoint = e.endpoint;
  Credentials c{e.accessKey, secret.empty() ? e.secretKey : secret, token, "static", false, {}};
  auto client =
      S3Client::New({"us-east-1", endpoint, pathStyle, std::make_shared<StaticCredentialsProvider>(c)});
  EXPECT_TRUE(client) << client.error().Text();
  return std::make_unique<S3Destination>(std::move(*client), e.bucket, prefix);
}

// The requests the proxy recorded whose path or query holds text.
std::vector<json> requests(const std::string& text, const std::string& logPath = S3Env().requestLog) {
  // The proxy's log holds one JSON object per line and is shared by the tests, so text should
  // contain a uniq() name to pick out one test's requests. The match is on the text as logged: a
  // key in a path has plain slashes, while a prefix in a listing's query has them as %2F. The
  // default log path is worked out at each call, and the order of the result is that of the log.
  std::vector<json> out;
  std::istringstream in(testing::readFile(logPath));
  for (std::string line; std::getline(in, line);) {
    // json::parse throws on empty text, so a blank line must be passed over.
    if (line.empty()) continue;
    json j = json::parse(line);
    if (j["path"].get<std::string>().find(text) != std::string::npos ||
        j["query"].get<std::string>().find(text) != std::string::npos) {
      out.push_back(j);
    }
  }
  return out;
}

// Debian's AWS CLI against the same server, as an independent reader.
Result<process::Output> aws(const std::vector<std::string>& args) {
  // The CLI gets the test's own keys. The empty session token and the /dev/null config and
  // credentials files keep the machine's AWS settings out of the answer, and with the metadata
  // service disabled it does not look for credentials on the network.
  S3Env e;
  process::Command cmd;
  cmd.path = "/usr/bin/aws";
  cmd.args = {"--endpoint-url", e.endpoint};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = {{"AWS_ACCESS_KEY_ID", e.accessKey},
             {"AWS_SECRET_ACCESS_KEY", e.secretKey},
             {"AWS_SESSION_TOKEN", ""},
             {"AWS_DEFAULT_REGION", "us-east-1"},
             {"AWS_EC2_METADATA_DISABLED", "true"},
             {"AWS_CONFIG_FILE", "/dev/null"},
             {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
             {"AWS_PAGER", ""}};
  // A CLI that hangs is ended after two minutes rather than holding up the whole run.
  return process::Run(bg.WithTimeout(std::chrono::minutes(2)), cmd);
}

// S3 sends an entity tag inside double quotes and the CLI passes them on, while Upload and Head
// give it bare. Both ends are stripped so the two can be compared: "abc-2" in quotes becomes
// abc-2.
std::string trimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// The order of the members matters: path is built from dir, so dir comes first, and on destruction
// file is closed before dir goes. The data is written before the file is opened for reading.
struct TempFile {
  TempDir dir;
  std::string path;
  platform::File file;
  explicit TempFile(const std::string& data) : path(dir / "body.bin") {
    testing::writeFile(path, data);
    file = std::move(*platform::File::Open(path, platform::File::Mode::Read));
  }
};

// Each size is uploaded and then checked from three sides: our own Head, the AWS CLI reading the
// object back, and the proxy's log of what was sent. The sizes sit around the 5 MiB part: exactly
// 5 MiB is a single PutObject, one byte more makes two parts (5 MiB and 1 byte), and 64 MiB makes
// 13, twelve full ones and a last one of 4 MiB.
TEST(S3Server, UploadsAreReadBackByTheAWSCLI) {
  REQUIRE_S3();
  REQUIRE_SERVICE(::access("/usr/bin/aws", X_OK) == 0, "/usr/bin/aws");
  S3Env e;
  std::string u = uniq();
  auto d = newDest("");
  struct Case {
    int64_t size;
    int parts;  // 0: a single PutObject
  } cases[] = {{1024, 0}, {5 * MiB, 0}, {5 * MiB + 1, 2}, {64 * MiB, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = testing::randomBytes(size_t(c.size), unsigned(c.size));
    TempFile f(data);
    std::string key = fmt::format("{}/size-{}.bin", u, c.size);
    FileBody body(f.file);
    std::vector<int> progress;
    auto tag = d->Upload(bg, key, body, c.size, [&](int p) { progress.push_back(p); });
    ASSERT_TRUE(tag) << tag.error().Text();
    EXPECT_FALSE(tag->empty());
    EXPECT_EQ(tag->find('"'), std::string::npos);
    if (c.parts == 0) {
      EXPECT_EQ(progress, (std::vector<int>{0, 100}));
    } else {
      // As the parts' bytes go out, each percent once, and 100 only when the object is complete.
      ASSERT_GT(progress.size(), 2u);
      EXPECT_EQ(progress.front(), 0);
      EXPECT_EQ(progress.back(), 100);
      // With greater_equal, adjacent_find stops at the first pair that does not rise, so reaching
      // the end means strictly rising. A run of 0, 40, 40, 100 would be caught at the repeated 40,
      // which is_sorted would let through.
      EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<int>()) ==
                  progress.end())
          << "progress rises at every call";
      EXPECT_LE(progress[progress.size() - 2], 99);
    }
    EXPECT_EQ(*f.file.Position(), c.size) << "the body is read to its end";

    auto head = d->Head(bg, key);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(head->size, c.size);
    EXPECT_EQ(head->checksum, *tag);

    auto h = aws({"s3api", "head-object", "--bucket", e.bucket, "--key", key});
    ASSERT_TRUE(h) << h.error().Text();
    json hj = json::parse(h->out);
    EXPECT_EQ(hj["ContentLength"].get<int64_t>(), c.size);
    EXPECT_EQ(trimQuotes(hj["ETag"].get<std::string>()), *tag);
    std::string out = f.dir / "back.bin";
    auto g = aws({"s3api", "get-object", "--bucket", e.bucket, "--key", key, out});
    ASSERT_TRUE(g) << g.error().Text() << g->err;
    // Compared inside EXPECT_TRUE so that a failure does not print up to 64 MiB of random bytes,
    // as EXPECT_EQ would.
    EXPECT_TRUE(testing::readFile(out) == data) << "the bytes read back differ";

    // What went on the wire.
    auto reqs = requests(fmt::format("/{}/{}", e.bucket, key));
    // The method and query tell the operations apart: PUT with no query is PutObject, PUT with
    // partNumber is a part, POST with uploads= opens a multipart upload, and POST with uploadId=
    // completes it. Our Head and the CLI's reads are in the same log but add to none of the
    // counts.
    int puts = 0, parts = 0, creates = 0, completes = 0;
    for (auto& r : reqs) {
      std::string m = r["method"], q = r["query"];
      if (m == "PUT" && q.empty()) {
        puts++;
        EXPECT_FALSE(r["crc32"].get<std::string>().empty()) << "PutObject carries a CRC32";
      }
      if (m == "PUT" && q.find("partNumber=") != std::string::npos) {
        parts++;
        EXPECT_FALSE(r["crc32"].get<std::string>().empty()) << "every part carries a CRC32";
        // UNSIGNED-PAYLOAD leaves the body out of the signature, so it is the CRC32 checked above
        // that covers a part's bytes.
        EXPECT_EQ(r["content_sha256"], "UNSIGNED-PAYLOAD");
        EXPECT_LE(r["length"].get<int64_t>(), 5 * MiB);
      }
      if (m == "POST" && q == "uploads=") {
        creates++;
        EXPECT_EQ(r["checksum_algorithm"], "CRC32");
      }
      if (m == "POST" && q.starts_with("uploadId=")) completes++;
      // This holds for each logged request of the key, so a part that failed and then succeeded on
      // a retry would also fail the test.
      EXPECT_EQ(r["status"].get<int>() / 100, 2) << r.dump();
    }
    if (c.parts == 0) {
      EXPECT_EQ(puts, 1);
      EXPECT_EQ(parts + creates + completes, 0);
    } else {
      EXPECT_EQ(puts, 0);
      EXPECT_EQ(creates, 1);
      EXPECT_EQ(parts, c.parts);
      EXPECT_EQ(completes, 1);
    }
  }
}

// The body is a plain stream and the size is passed as 0, so the number of parts cannot be known
// beforehand. 12 MiB and 3 bytes go out as 5 MiB, 5 MiB and 2 MiB + 3 bytes, three parts. A null
// progress function is allowed.
TEST(S3Server, StreamOfUnknownSize) {
  REQUIRE_S3();
  auto d = newDest("");
  std::string key = uniq() + "/stream.bin";
  std::string data = testing::randomBytes(size_t(12 * MiB + 3), 99);
  std::istringstream in(data);
  StreamBody body(in);
  auto tag = d->Upload(bg, key, body, 0, nullptr);
  ASSERT_TRUE(tag) << tag.error().Text();
  auto head = d->Head(bg, key);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, 12 * MiB + 3);
  EXPECT_EQ(head->checksum, *tag);
  int parts = 0;
  for (auto& r : requests(key))
    parts += r["query"].get<std::string>().find("partNumber=") != std::string::npos;
  EXPECT_EQ(parts, 3);

  // Exactly one part's worth from a stream still goes in one PutObject.
  std::string five(size_t(5 * MiB), 'f');
  std::istringstream in5(five);
  StreamBody body5(in5);
  std::string key5 = uniq() + "/five.bin";
  ASSERT_TRUE(d->Upload(bg, key5, body5, 0, nullptr));
  auto reqs = requests(key5);
  // One logged request in all: no multipart upload was opened, completed or aborted along the way.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["query"], "");
}

TEST(S3Server, ListingCrossesPages) {
  REQUIRE_S3();
  // atoi gives 0 when the variable is empty or not a number, which selects the fallback below.
  int page = std::atoi(env("TARNWELL_TEST_S3_PAGE_SIZE").c_str());
  std::string u = uniq();
  auto d = newDest("");
  // Enough objects for more than one page. With a page size of 10 there are 29, listed as 10, 10
  // and 9. Without a known page size, 1005 is just above the 1000 keys that S3 returns at most in
  // one answer.
  const int n = page > 0 ? 3 * page - 1 : 1005;
  std::set<std::string> want;
  for (int i = 0; i < n; i++) {
    std::string key = fmt::format("{}/list/obj-{:04}.bin", u, i);
    // Object i has i + 1 bytes, so each size belongs to one key and a listing that paired them
    // wrongly would show.
    StringBody b(std::string(size_t(i + 1), 'x'));
    ASSERT_TRUE(d->Upload(bg, key, b, i + 1, nullptr));
    want.insert(key);
  }
  auto list = d->ListByPrefix(bg, u + "/list/");
  ASSERT_TRUE(list) << list.error().Text();
  std::set<std::string> got;
  for (auto& o : *list) {
    got.insert(o.key);
    // The last eight characters are the number and the extension: obj-0007.bin gives 0007, read as
    // 7, and the object has 8 bytes. The four-digit padding in the key is what makes the fixed
    // offset work.
    EXPECT_EQ(o.size, std::atoi(o.key.substr(o.key.size() - 8, 4).c_str()) + 1);
    // Twenty characters is the length of a time such as 2026-03-10T12:00:00Z: UTC, whole seconds,
    // no fraction.
    EXPECT_EQ(o.last_modified.size(), 20u);
    EXPECT_TRUE(o.last_modified.ends_with("Z"));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(list->size(), size_t(n)) << "no object twice";
  int pages = 0, continued = 0;
  // The encoded slashes pick the listings alone, since the uploads have the key in their path with
  // plain slashes.
  for (auto& r : requests(u + "%2Flist%2F")) {
    std::string q = r["query"];
    if (q.find("list-type=2") == std::string::npos) continue;
    pages++;
    continued += q.find("continuation-token=") != std::string::npos;
  }
  EXPECT_GE(pages, 2);
  // The first page is asked for without a token and each later one with the token of the page
  // before: three pages, two continuations.
  EXPECT_EQ(continued, pages - 1);
}

// LastModified has whole seconds: copies of one folder are saved a second apart.
void saveSpaced(S3Destination& d, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); i++) {
    // More than a full second, so two neighbouring copies cannot share a LastModified however the
    // pause falls within the second. With equal times, which copy is the newest would not be
    // settled by the listing.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    StringBody b(keys[i]);
    // ASSERT returns from this helper alone; the calling test goes on, already marked as failed.
    ASSERT_TRUE(d.Upload(bg, keys[i], b, 0, nullptr));
  }
}

// The function returns a value, so it cannot use ASSERT. A failed listing gives an empty set, but
// the EXPECT has then already failed the test, so a caller that expects no keys does not pass by
// accident.
std::set<std::string> keysUnder(S3Destination& d, const std::string& prefix) {
  auto l = d.ListByPrefix(bg, prefix);
  EXPECT_TRUE(l) << l.error().Text();
  std::set<std::string> out;
  if (l)
    for (auto& o : *l) out.insert(o.key);
  return out;
}

// A job's key at a given number of days before now.
std::string keyAt(const std::string& tmpl, const std::string& prefix, const std::string& job, int daysAgo) {
  // Steps of exactly 24 hours, rendered in UTC, put each copy on a date of its own, which the
  // template with a folder per day needs. This time goes into the name only; the server dates the
  // object when it is uploaded.
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo);
  return *pathlayout::Render(tmpl, {.prefix = prefix,
                                    .customer = "c",
                                    .database = "db",
                                    .job_name = job,
                                    .hostname = "h",
                                    .time = t,
                                    .zone = cctz::utc_time_zone()});
}

TEST(S3Server, RetentionKeepsEachJobsOwnSeries) {
  REQUIRE_S3();
  std::string p = uniq();
  auto d = newDest(p);
  // Two views of one bucket. d works within the folder p, and this one sees the bucket's whole key
  // space, so it can place and check what lies outside that folder.
  auto outside = newDest("");
  const std::string flat = "{prefix}/{job_name}_{timestamp}.fbk";
  // Without {prefix}: the destination puts the copies in its own folder, and retention must follow.
  const std::string daily = "{customer}/{yyyy}/{mm}/{dd}/{job_name}_{HHmmss}.fbk";
  auto series = [&](const std::string& tmpl, const std::string& job) {
    return *pathlayout::RenderSeries(
        tmpl, {.prefix = p, .customer = "c", .database = "db", .job_name = job, .hostname = "h"});
  };
  StringBody ob("x");
  // The folder's name begins with p and the file's name has the form of job a's copies. Retention
  // that took p as bare text, without the slash after it, would reach this copy.
  ASSERT_TRUE(outside->Upload(bg, p + "-sibling/a_20200101_000000.fbk", ob, 0, nullptr));
  StringBody readme("leia-me");
  ASSERT_TRUE(d->Upload(bg, "LEIA-ME.txt", readme, 0, nullptr));
  std::vector<std::string> a, b, days;
  // Index 0 is the oldest copy and the last index is today's. Job b has two copies, made for i = 1
  // and i = 0.
  for (int i = 2; i >= 0; --i) {
    a.push_back(keyAt(flat, p, "a", i));
    days.push_back(keyAt(daily, p, "a", i));
    if (i < 2) b.push_back(keyAt(flat, p, "b", i));
  }
  // The series are interleaved, each from oldest to newest, so the times the server gives agree
  // with the stamps in the names. Eight uploads make seven pauses, nearly eight seconds in all.
  std::vector<std::string> order;
  for (size_t i = 0; i < 3; ++i) {
    order.push_back(a[i]);
    order.push_back(days[i]);
    if (i < 2) order.push_back(b[i]);
  }
  saveSpaced(*d, order);

  // Keeping one of job a's three flat copies removes a[0] and a[1], reported oldest first. The
  // daily copies carry the same job name but come from another template, so they are another
  // series and stay.
  auto gone = ApplyRetention(bg, *d, series(flat, "a"), 1, a.back());
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, (std::vector<std::string>{a[0], a[1]}));
  ASSERT_TRUE(ApplyRetention(bg, *d, series(flat, "b"), 2, b.back()));
  gone = ApplyRetention(bg, *d, series(daily, "a"), 2, days.back());
  ASSERT_TRUE(gone) << gone.error().Text();
  // The daily template has no {prefix}, so the stored key is the rendered one with p and a slash
  // in front. The flat keys already begin with p and do not get it twice.
  EXPECT_EQ(*gone, std::vector<std::string>{p + "/" + days[0]});
  EXPECT_EQ(keysUnder(*d, ""), (std::set<std::string>{a[2], b[0], b[1], p + "/" + days[1], p + "/" + days[2],
                                                      p + "/LEIA-ME.txt"}));
  EXPECT_EQ(keysUnder(*outside, p + "-sibling/").size(), 1u);
  // keep 0 keeps everything.
  ASSERT_TRUE(ApplyRetention(bg, *d, series(flat, "b"), 0, b.back()));
  EXPECT_EQ(keysUnder(*d, "").size(), 6u);
}

// The proxy checks the signature of uploads and listings alike. The refusal must come back as an
// S3Error that still carries the status and the server's code, so callers can go by those and not
// by the text.
TEST(S3Server, WrongSecretIsRefused) {
  REQUIRE_S3();
  auto d = newDest("", "not-the-secret");
  StringBody b("x");
  auto r = d->Upload(bg, uniq() + "/x.bin", b, 1, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("SignatureDoesNotMatch"), std::string::npos) << r.error().Text();
  ASSERT_NE(r.error().Find<S3Error>(), nullptr);
  EXPECT_EQ(r.error().Find<S3Error>()->status, 403);
  auto l = d->ListByPrefix(bg, "x/");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Find<S3Error>()->code, "SignatureDoesNotMatch");
}

// The proxy checks what s3rver does not: a request our client would never send shows it.
TEST(S3Server, ProxyRefusesBadChecksumsAndChunkedBodies) {
  REQUIRE_S3();
  auto d = newDest("");
  std::string key = uniq() + "/raw.bin";
  // The first checksum is well formed but encodes a fixed number and is not computed from the
  // body. The last case sends the same request without extra headers and must pass, which shows
  // that the two refusals come from the headers and not from the way the request is built.
  struct Case {
    Pairs headers;
    std::string code;
  } cases[] = {
      {{{"x-amz-checksum-crc32", crc32Base64(12345)}}, "BadDigest"},
      {{{"content-encoding", "aws-chunked"}}, "NotImplemented"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    S3Request req;
    req.op = "PutObject";
    req.method = "PUT";
    req.bucket = S3Env().bucket;
    req.key = key;
    req.headers = c.headers;
    req.data = "payload";
    // Do sends the request directly, without Upload, which would choose the headers itself.
    auto r = d->Client().Do(bg, req);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().Find<S3Error>()->code, c.code) << r.error().Text();
    }
  }
}

TEST(S3Server, SessionTokenGoesOnEveryRequest) {
  REQUIRE_S3();
  std::string u = uniq();
  auto d = newDest(u, "", "session-token/with+odd=chars");
  // Large enough for two parts, so the token is also checked on the multipart requests.
  StringBody b(std::string(size_t(6 * MiB), 't'));
  ASSERT_TRUE(d->Upload(bg, "x.bin", b, 0, nullptr));
  ASSERT_TRUE(d->Head(bg, "x.bin"));
  ASSERT_TRUE(d->ListByPrefix(bg, ""));
  ASSERT_TRUE(d->Delete(bg, "x.bin"));
  auto reqs = requests(u);
  // Opening the upload, two parts and completing it make four; Head, the listing and Delete make
  // seven. The text u is found in the object's path and in the listing's query alike.
  EXPECT_GE(reqs.size(), 7u);
  for (auto& r : reqs) EXPECT_TRUE(r["token"].get<bool>()) << r.dump();
}

TEST(S3Server, HeadDeleteAndTest) {
  REQUIRE_S3();
  std::string u = uniq();
  auto d = newDest(u);
  auto h = d->Head(bg, "missing.fbk");
  ASSERT_FALSE(h);
  ASSERT_NE(h.error().Find<S3Error>(), nullptr);
  EXPECT_EQ(h.error().Find<S3Error>()->status, 404);
  // Deleting a key that does not exist succeeds, as S3 defines it, while Head on the same key is a
  // 404.
  EXPECT_TRUE(d->Delete(bg, "missing.fbk"));

  ASSERT_TRUE(d->Test(bg));
  std::vector<std::string> seen;
  for (auto& r : requests(u + "/.probe/")) seen.push_back(r["method"].get<std::string>());
  // Test writes a probe object and removes it again, in that order, and leaves nothing in the
  // folder.
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT", "DELETE"}));
  EXPECT_TRUE(keysUnder(*d, "").empty());

  auto bad = newDest(u, "wrong");
  auto st = bad->Test(bg);
  ASSERT_FALSE(st);
  // With a wrong secret the write is the first step to be refused, and the error names that step.
  EXPECT_TRUE(st.error().Text().starts_with("upload probe: ")) << st.error().Text();
}

TEST(S3Server, VirtualHostedAddressing) {
  REQUIRE_S3();
  S3Env e;
  std::string port = e.endpoint.substr(e.endpoint.rfind(':') + 1);
  std::string u = uniq();
  auto d = newDest(u, "", "", "http://s3.localhost:" + port, false);
  StringBody b("vhost");
  auto tag = d->Upload(bg, "v.bin", b, 5, nullptr);
  ASSERT_TRUE(tag) << tag.error().Text();
  EXPECT_EQ(d->Head(bg, "v.bin")->checksum, *tag);
  EXPECT_EQ(keysUnder(*d, ""), std::set<std::string>{u + "/v.bin"});
  // This text is found with either way of addressing. With the bucket in the path, the path would
  // begin with the bucket's name; with the bucket in the host, it begins with the key.
  auto reqs = requests("/" + u + "/v.bin");
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(reqs[0]["path"].get<std::string>().starts_with("/" + u))
      << "the bucket is in the host, not the path";
}

// A random-access body that runs a hook the first time a window at or beyond `at` is read.
class HookBody : public Body {
 public:
  HookBody(std::string data, int64_t at, std::function<void()> hook)
      : inner_(std::move(data)), at_(at), hook_(std::move(hook)) {}
  // A sequential read does not set off the hook; it is tied to ReadAt, the way parts are read from
  // windows.
  Result<size_t> Read(std::span<char> b) override { return inner_.Read(b); }
  std::optional<int64_t> Size() const override { return inner_.Size(); }
  Result<size_t> ReadAt(int64_t off, std::span<char> b) override {
    // The offset is tested first, so an earlier window does not use up the one firing. The atomic
    // exchange then lets a single thread through when several read at once. The thread that runs
    // the hook waits for it before it reads, while the other threads carry on.
    if (off >= at_ && !fired_.exchange(true)) hook_();
    return inner_.ReadAt(off, b);
  }

 private:
  StringBody inner_;
  int64_t at_;
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

TEST(S3Server, CancelledUploadIsAborted) {
  REQUIRE_S3();
  auto d = newDest("");
  std::string key = uniq() + "/cancel.bin";
  Context ctx = bg.WithCancel();
  // 40 MiB are eight parts. The hook fires when the window at 15 MiB, the fourth part, is read, so
  // the multipart upload is already open and there is something to abort.
  HookBody body(testing::randomBytes(size_t(40 * MiB), 1), 15 * MiB, [&] { ctx.Cancel(); });
  auto r = d->Upload(ctx, key, body, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("context canceled"), std::string::npos) << r.error().Text();
  int aborts = 0;
  for (auto& q : requests(key))
    aborts += q["method"] == "DELETE" && q["query"].get<std::string>().starts_with("uploadId=");
  EXPECT_EQ(aborts, 1) << "AbortMultipartUpload sent although the caller's context had ended";
  // Asked with bg, because ctx has ended and a request made with it would fail whatever the server
  // holds.
  EXPECT_FALSE(d->Head(bg, key));
}

// The gate is asked once every byte is sent and before the object is visible. Refused, nothing appears
// and no multipart upload stays open; allowed, the object is there whole.
TEST(S3Server, ACommitGateDecidesWhetherTheObjectAppears) {
  REQUIRE_S3();
  REQUIRE_SERVICE(::access("/usr/bin/aws", X_OK) == 0, "/usr/bin/aws");
  S3Env e;
  auto d = newDest("");
  struct Case {
    const char* name;
    int64_t size;
    bool known;  // a file of known size (windows), or a stream read straight through
    bool multipart;
  } cases[] = {{"single PUT", 300 * 1024, true, false},
               {"parts from windows", 12 * MiB, true, true},
               {"parts from a stream", 11 * MiB, false, true}};
  for (const auto& c : cases) {
    for (bool allow : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, allow ? "allowed" : "refused"));
      std::string data = testing::randomBytes(size_t(c.size), unsigned(c.size) + allow);
      std::string key = fmt::format("{}/gate.bin", uniq());
      StringBody known(data);
      std::istringstream in(data);
      StreamBody stream(in);
      // Both bodies exist and one of them is used. The casts give the two branches of the
      // conditional a common type, which StringBody and StreamBody do not have by themselves.
      Body& body = c.known ? static_cast<Body&>(known) : static_cast<Body&>(stream);
      int asked = 0;
      auto tag = d->Upload(bg, key, body, c.known ? c.size : 0, nullptr, [&]() -> Status {
        ++asked;
        // Asked of the server from inside the gate, while Upload is waiting for the answer. These
        // HEAD requests are logged too, but none of the counters below takes them in.
        EXPECT_FALSE(d->Head(bg, key)) << "visible before the gate let it";
        if (!allow) return Fail(Error("teste de restauração falhou"));
        return Ok();
      });
      EXPECT_EQ(asked, 1);
      auto open =
          aws({"s3api", "list-multipart-uploads", "--bucket", e.bucket, "--prefix", key, "--output", "json"});
      ASSERT_TRUE(open) << open.error().Text();
      EXPECT_EQ(open->out.find("UploadId"), std::string::npos) << open->out;
      int begun = 0, aborted = 0, completed = 0, puts = 0;
      for (auto& q : requests(key)) {
        std::string query = q["query"].get<std::string>();
        // Counts the PUTs of parts as well, so the number means something only for a single
        // PutObject, where it is checked.
        puts += q["method"] == "PUT";
        begun += q["method"] == "POST" && query.starts_with("uploads");
        aborted += q["method"] == "DELETE" && query.starts_with("uploadId=");
        completed += q["method"] == "POST" && query.starts_with("uploadId=");
      }
      EXPECT_EQ(begun, c.multipart ? 1 : 0);
      if (!allow) {
        ASSERT_FALSE(tag);
        // The gate's error comes back exactly as given, with no text added, so the caller sees its
        // own reason.
        EXPECT_EQ(tag.error().Text(), "teste de restauração falhou");
        EXPECT_FALSE(d->Head(bg, key));
        EXPECT_EQ(aborted, c.multipart ? 1 : 0);
        EXPECT_EQ(completed, 0);
        if (!c.multipart) {
          EXPECT_EQ(puts, 0) << "the object was sent although refused";
        }
        continue;
      }
      ASSERT_TRUE(tag) << tag.error().Text();
      EXPECT_EQ(completed, c.multipart ? 1 : 0);
      auto head = d->Head(bg, key);
      ASSERT_TRUE(head) << head.error().Text();
      EXPECT_EQ(head->size, c.size);
      EXPECT_EQ(head->checksum, *tag);
      TempDir got;
      auto get = aws({"s3api", "get-object", "--bucket", e.bucket, "--key", key, got / "got.bin"});
      ASSERT_TRUE(get) << get.error().Text();
      EXPECT_TRUE(testing::readFile(got / "got.bin") == data);
    }
  }
}

// A server and proxy of the test's own, so stopping the server disturbs no other test.
class OwnServer {
 public:
  OwnServer() {
    S3Env e;
    port_ = testenv::FreeLoopbackPort();
    startS3();
    process::Command proxy;
    proxy.path = "/usr/bin/python3";
    proxy.args = {e.home + "/sigproxy.py",
                  "--listen",
                  "127.0.0.1:0",
                  "--port-file",
                  dir_ / "proxy.port",
                  "--upstream",
                  fmt::format("127.0.0.1:{}", port_),
                  "--key",
                  e.accessKey + ":" + e.secretKey,
                  "--log",
                  dir_ / "requests.jsonl"};
    proxy.pipeStdout = proxy.pipeStderr = false;
    auto p = process::Process::Start(proxyCtx_, proxy);
    EXPECT_TRUE(p) << p.error().Text();
    if (p) proxy_ = std::move(*p);
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ / "proxy.port"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    endpoint_ = "http://127.0.0.1:" + testing::readFile(dir_ / "proxy.port");
  }
  // The proxy runs until it is killed, so its context has to be cancelled before Wait, which would
  // otherwise not return.
  ~OwnServer() {
    stopS3();
    proxyCtx_.Cancel();
    if (proxy_) (void)proxy_->Wait();
  }

  void startS3() {
    S3Env e;
    // A cancelled context stays cancelled, so each start needs a new one.
    s3Ctx_ = bg.WithCancel();
    process::Command cmd;
    cmd.path = "node";
    // The data folder and the port are the same at each start. The bucket is created here under a
    // fixed name, while newDest takes its bucket from the environment, so the two names have to
    // agree.
    cmd.args = {"--openssl-legacy-provider",
                e.home + "/node_modules/s3rver/bin/s3rver.js",
                "-d",
                dir_ / "data",
                "-a",
                "127.0.0.1",
                "-p",
                std::to_string(port_),
                "--configure-bucket",
                "backups",
                "-s"};
    cmd.pipeStdout = cmd.pipeStderr = false;
    auto p = process::Process::Start(s3Ctx_, cmd);
    ASSERT_TRUE(p) << p.error().Text();
    s3_ = std::move(*p);
    // Polls the port for up to 10 seconds (200 times 50 ms), so the caller goes on only once the
    // server accepts connections.
    for (int i = 0; i < 200 && !testenv::LoopbackListening(port_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(testenv::LoopbackListening(port_)) << "s3rver did not start";
  }
  void stopS3() {
    // Without a running server this does nothing, so the destructor can call it whether or not the
    // test has already stopped the server.
    if (!s3_) return;
    s3Ctx_.Cancel();  // kills its process group
    (void)s3_->Wait();
    s3_.reset();
  }
  const std::string& endpoint() const { return endpoint_; }
  std::string log() const { return dir_ / "requests.jsonl"; }

 private:
  TempDir dir_;
  int port_;
  Context s3Ctx_ = bg.WithCancel();
  Context proxyCtx_ = bg.WithCancel();
  std::unique_ptr<process::Process> s3_, proxy_;
  std::string endpoint_;
};

TEST(S3Server, ServerStoppedDuringMultipartUpload) {
  REQUIRE_S3();
  // The upload left open is remembered in the data folder: this test's own.
  TempDir data;
  std::optional<std::string> oldAppdata;
  if (const char* v = std::getenv("APPDATA")) oldAppdata = v;
  ::setenv("APPDATA", std::string(data.path()).c_str(), 1);
  // Puts the variable back on every way out of the test, including an ASSERT that returns early,
  // and removes it if it was not set before. It is declared before the server, so it is destroyed
  // after it.
  struct Restore {
    std::optional<std::string> v;
    ~Restore() { v ? (void)::setenv("APPDATA", v->c_str(), 1) : (void)::unsetenv("APPDATA"); }
  } restore{oldAppdata};
  OwnServer srv;
  auto d = newDest("", "", "", srv.endpoint());
  std::string key = uniq() + "/stopped.bin";
  // The server goes away while parts are in flight and comes back 2 s later.
  std::jthread restart;
  // 20 MiB is where the fifth of eight parts begins. stopS3 returns once the process has ended, so
  // when this window is read the server is already gone. The restart runs on its own thread, so
  // the upload meets the outage and is not held up for the two seconds.
  HookBody body(testing::randomBytes(size_t(40 * MiB), 2), 20 * MiB, [&] {
    srv.stopS3();
    restart = std::jthread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      srv.startS3();
    });
  });
  auto r = d->Upload(bg, key, body, 0, nullptr);
  // Assigning an empty jthread joins the old one. After this line the restart has finished, so the
  // Head below gets its answer from a running server.
  restart = std::jthread();
  ASSERT_FALSE(r) << "an upload whose server went away cannot succeed";
  // The error reported first is that of the part that failed; the failed abort is added to it and
  // does not replace it.
  EXPECT_TRUE(r.error().Text().starts_with("s3 UploadPart ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("ServiceUnavailable"), std::string::npos) << r.error().Text();

  std::vector<int> aborts;
  for (auto& q : requests(key, srv.log())) {
    if (q["method"] == "DELETE" && q["query"].get<std::string>().starts_with("uploadId=")) {
      aborts.push_back(q["status"].get<int>());
    }
  }
  ASSERT_GE(aborts.size(), 2u) << "the abort is tried while the server is away";
  EXPECT_EQ(aborts.front(), 503);
  // Once the server answers again the abort reaches it. (s3rver does not implement AbortMultipartUpload and
  // answers 405; that answer ends the attempts and is part of the error.)
  EXPECT_EQ(aborts.back(), 405);
  EXPECT_NE(r.error().Text().find("(s3 AbortMultipartUpload "), std::string::npos) << r.error().Text();
  auto h = d->Head(bg, key);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Find<S3Error>()->status, 404) << "no object appeared";
}

TEST(S3Server, ProfilesWithSecretsAndWithTheCLISession) {
  REQUIRE_S3();
  REQUIRE_SERVICE(::access("/usr/bin/aws", X_OK) == 0, "/usr/bin/aws");
  S3Env e;
  // The profile names its keys by reference and the destination looks them up in the secrets
  // store. The backend in memory keeps the test's keys out of the machine's own store.
  secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
  ASSERT_TRUE(secrets::Set("cloud/t/access_key", e.accessKey));
  ASSERT_TRUE(secrets::Set("cloud/t/secret_key", e.secretKey));
  std::string u = uniq();
  config::CloudProfile p;
  p.provider = "s3";
  p.endpoint = e.endpoint;
  p.path_style = true;
  p.bucket = e.bucket;
  p.prefix = "/" + u + "/";
  p.access_key_ref = "cloud/t/access_key";
  p.secret_ref = "cloud/t/secret_key";
  auto d = NewFromProfile(bg, &p, SystemClock());
  ASSERT_TRUE(d) << d.error().Text();
  auto st = (*d)->Test(bg);
  EXPECT_TRUE(st) << st.error().Text();

  // The CLI session: Debian's aws prints the credentials it has from its environment.
  TempDir home;
  std::string oldPath = env("PATH");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("AWS_CONFIG_FILE", (home / "none").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (home / "none").c_str(), 1);
  // Without credentials the CLI would next ask the cloud metadata address: never from a test.
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  ::setenv("AWS_ACCESS_KEY_ID", e.accessKey.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", e.secretKey.c_str(), 1);
  ::setenv("AWS_SESSION_TOKEN", "cli-session-token", 1);
  p.prefix = u + "-cli";
  // A reference to the CLI's session in place of a stored key. Surrounding spaces and capitals
  // make no difference: this form and the plain one below lead to the same session.
  p.access_key_ref = " AWS-Default ";
  p.secret_ref = "aws-default";
  auto c = NewFromProfile(bg, &p, SystemClock());
  ASSERT_TRUE(c) << c.error().Text();
  st = (*c)->Test(bg);
  EXPECT_TRUE(st) << st.error().Text();
  auto reqs = requests(u + "-cli/.probe/");
  ASSERT_EQ(reqs.size(), 2u);
  // The stored keys had no token, so a token on the probe's PUT and DELETE shows that the
  // credentials came from the CLI.
  for (auto& r : reqs) EXPECT_TRUE(r["token"].get<bool>());

  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  auto none = NewFromProfile(bg, &p, SystemClock());
  ASSERT_TRUE(none) << "nothing is asked of the CLI before the first request";
  st = (*none)->Test(bg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("AWS CLI sem sessão utilizável: exit status 253"), std::string::npos)
      << st.error().Text();
  ::setenv("PATH", oldPath.c_str(), 1);
}

// A file to download into, read back whole.
struct OutFile {
  TempDir dir;
  std::string path = dir / "out.bin";
  platform::File file = std::move(*platform::File::Open(path, platform::File::Mode::Create, 0600));
  // Reads through the path and not through the open handle, so it sees what has actually reached
  // the file.
  std::string Read() const { return testing::readFile(path); }
};

// Runs hook once, before the first byte reaches the inner sink; writes from other threads wait for it.
class HookSink final : public Sink {
 public:
  HookSink(Sink& inner, std::function<void()> hook) : inner_(inner), hook_(std::move(hook)) {}
  Status WriteAt(int64_t off, std::span<const char> data) override {
    std::call_once(once_, hook_);
    return inner_.WriteAt(off, data);
  }

 private:
  // Held by reference, so the inner sink has to outlive this one.
  Sink& inner_;
  std::function<void()> hook_;
  std::once_flag once_;
};

// HEAD is logged under its own method, so the result is the number of ranges asked for.
int getsOf(const std::string& key) {
  int n = 0;
  for (auto& q : requests(key)) n += q["method"] == "GET";
  return n;
}

// Linux lists one entry per thread here. The count covers the whole process, so it says something
// only in comparison with an earlier count.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(S3Server, DownloadsByteForByte) {
  REQUIRE_S3();
  std::string u = uniq();
  // The number of GETs is the size divided by the window, rounded up. 3 MiB + 12345 bytes in
  // windows of 1 MiB are three full ones and a rest, four in all; in windows of 256 KiB, twelve
  // and a rest, thirteen.
  struct Case {
    int64_t size;
    int64_t window;  // 0: the default
    int gets;
  } cases[] = {
      {0, MiB, 0},                       // empty: HEAD alone
      {1000, MiB, 1},                    // smaller than a window
      {MiB, MiB, 1},                     // exactly one window
      {3 * MiB + 12345, MiB, 4},         // several windows, the last one partial
      {3 * MiB + 12345, 256 << 10, 13},  // more windows than workers
      {3 * MiB + 12345, 0, 1},           // the default window holds it whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("size {} window {}", c.size, c.window));
    std::string key = fmt::format("{}/size-{}-window-{}.bin", u, c.size, c.window);
    std::string data = testing::randomBytes(size_t(c.size), unsigned(c.size + c.window));
    auto up = newDest("");
    StringBody body(data);
    ASSERT_TRUE(up->Upload(bg, key, body, c.size, nullptr));

    auto d = newDest("");
    if (c.window > 0) d->SetDownloadShape({.window = c.window});
    OutFile out;
    FileSink sink(out.file);
    std::mutex mu;
    std::vector<int> progress;
    auto n = d->Download(bg, key, sink, [&](int p) {
      // The callback may be called from the download's worker threads, so the vector needs the
      // lock. The check that it is sorted also requires those calls to arrive in order.
      std::lock_guard lock(mu);
      progress.push_back(p);
    });
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.size);
    EXPECT_TRUE(out.Read() == data) << "the downloaded bytes differ";
    EXPECT_EQ(getsOf(key), c.gets);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "progress went back";
    // Sorted allows repeats, so 100 is counted separately: it is reported once, at the end. The
    // empty object also goes from 0 to 100.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 1);
  }
}

// A destination whose profile limits both ways: what goes up and comes back down is the same bytes, the
// upload's progress moves part by part, and each transfer took at least the time its rate implies. The
// clock is a fake one, so the waits cost nothing here.
TEST(S3Server, LimitedTransfersArriveWhole) {
  REQUIRE_S3();
  S3Env e;
  secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
  ASSERT_TRUE(secrets::Set("cloud/lim/access_key", e.accessKey));
  ASSERT_TRUE(secrets::Set("cloud/lim/secret_key", e.secretKey));
  config::CloudProfile p;
  p.provider = "minio";
  p.endpoint = e.endpoint;
  p.path_style = true;
  p.bucket = e.bucket;
  p.prefix = uniq();
  p.access_key_ref = "cloud/lim/access_key";
  p.secret_ref = "cloud/lim/secret_key";
  p.max_upload_kbps = 2048;
  p.max_download_kbps = 4096;
  // The profile's limits count in units of 1024 bytes a second: 2048 is 2 MiB/s up and 4096 is 4
  // MiB/s down.
  const double upRate = 2048.0 * 1024, downRate = 4096.0 * 1024;
  struct Case {
    const char* what;
    int64_t size;
  } cases[] = {
      {"a single PutObject", 3 * MiB},
      {"a multipart upload of three parts", 12 * MiB + 12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new clock and a new destination for each case, so the burst left over from one transfer
    // does not shorten the next.
    auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
    auto d = NewFromProfile(bg, &p, clock);
    ASSERT_TRUE(d) << d.error().Text();
    std::string data = testing::randomBytes(size_t(c.size), unsigned(c.size));
    TempFile in(data);
    FileBody body(in.file);
    std::vector<int> progress;
    auto start = clock->Mono();
    auto tag = (*d)->Upload(bg, "lim.bin", body, c.size, [&](int pct) { progress.push_back(pct); });
    ASSERT_TRUE(tag) << tag.error().Text();
    double upSeconds = std::chrono::duration<double>(clock->Mono() - start).count();
    // The burst is a quarter second's worth.
    EXPECT_GE(upSeconds, (double(c.size) - upRate / 4) / upRate);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "progress went back";
    if (c.size > kPartSize) {
      EXPECT_GT(progress.size(), 4u) << "the parts' progress in between";
    }

    OutFile out;
    FileSink sink(out.file);
    start = clock->Mono();
    auto n = (*d)->Download(bg, "lim.bin", sink, nullptr);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.size);
    EXPECT_TRUE(out.Read() == data) << "the bytes differ";
    double downSeconds = std::chrono::duration<double>(clock->Mono() - start).count();
    // The same bound at 4 MiB/s, where the burst is 1 MiB: 3 MiB take at least 0.5 seconds. Only
    // the lower bound is checked, since a longer wait does not break the limit.
    EXPECT_GE(downSeconds, (double(c.size) - downRate / 4) / downRate);
  }
}

TEST(S3Server, DownloadOfAMissingKeyFails) {
  REQUIRE_S3();
  std::string key = uniq() + "/missing.bin";
  auto d = newDest("");
  OutFile out;
  FileSink sink(out.file);
  auto n = d->Download(bg, key, sink, nullptr);
  ASSERT_FALSE(n);
  const S3Error* se = n.error().Find<S3Error>();
  ASSERT_NE(se, nullptr) << n.error().Text();
  EXPECT_EQ(se->status, 404);
  EXPECT_EQ(n.error().Text(), d->Head(bg, key).error().Text()) << "fails as Head does";
  // The missing key is already known from the Head that comes first, so no range is asked for and
  // the sink is not written to.
  EXPECT_EQ(getsOf(key), 0);
  EXPECT_EQ(out.Read(), "");
}

// Cancelled at its first byte: no window is asked for afterwards and no worker outlives the call.
TEST(S3Server, CancelledDownloadStops) {
  REQUIRE_S3();
  std::string key = uniq() + "/cancel.bin";
  std::string data = testing::randomBytes(size_t(4 * MiB), 3);
  StringBody body(data);
  ASSERT_TRUE(newDest("")->Upload(bg, key, body, int64_t(data.size()), nullptr));

  auto d = newDest("");
  DownloadShape shape{.window = 256 << 10};
  d->SetDownloadShape(shape);
  OutFile out;
  FileSink file(out.file);
  Context ctx = bg.WithCancel();
  HookSink sink(file, [&] { ctx.Cancel(); });
  // Counted after the upload and just before the download, so the difference is down to the
  // download alone.
  const int threadsBefore = threadCount();
  auto n = d->Download(ctx, key, sink, nullptr);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsCancelled(n.error())) << n.error().Text();
  // A joined worker may take a moment to leave the task list; one still working would not.
  for (int i = 0; i < 50 && threadCount() != threadsBefore; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threadCount(), threadsBefore) << "a worker outlived the download";
  // The hook cancels at the first write, and the other workers' writes wait for it. Each worker
  // can then have asked for one window at most, out of the 16 that 4 MiB make at 256 KiB each.
  EXPECT_LE(getsOf(key), shape.workers) << "windows were asked for after the cancel (16 in all)";

  // A context that has already ended sends nothing.
  std::string other = uniq() + "/never.bin";
  auto ended = d->Download(ctx, other, file, nullptr);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(IsCancelled(ended.error())) << ended.error().Text();
  // Not even the HEAD was sent.
  EXPECT_TRUE(requests(other).empty());
}

// s3rver ignores If-Match: the entity tag of each answer is what catches the new version.
TEST(S3Server, DownloadFailsWhenTheObjectChanges) {
  REQUIRE_S3();
  std::string key = uniq() + "/changing.bin";
  // Both versions have the same size, so neither the length nor the ranges give the change away.
  std::string v1 = testing::randomBytes(size_t(2 * MiB), 4), v2 = testing::randomBytes(size_t(2 * MiB), 5);
  StringBody b1(v1);
  ASSERT_TRUE(newDest("")->Upload(bg, key, b1, int64_t(v1.size()), nullptr));

  auto d = newDest("");
  // 2 MiB in windows of 128 KiB make 16 ranges, more than are in flight when the hook runs.
  d->SetDownloadShape({.window = 128 << 10});
  OutFile out;
  FileSink file(out.file);
  // The new version is in place before any range is written, with most ranges still to be asked for.
  HookSink sink(file, [&] {
    // The hook replaces the object while the writes of the other workers wait. Ranges fetched
    // before still carry the first version's tag and those asked for afterwards the second's, and
    // that difference has to end the download.
    StringBody b2(v2);
    ASSERT_TRUE(newDest("")->Upload(bg, key, b2, int64_t(v2.size()), nullptr));
  });
  auto n = d->Download(bg, key, sink, nullptr);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Find<ObjectChanged>(), nullptr) << n.error().Text();
  EXPECT_TRUE(n.error().Text().ends_with(": o objeto mudou durante o download")) << n.error().Text();
  // The error names the bucket, the key and the byte range in which the change was noticed. The
  // bucket is written out here, so the test server's bucket has to have this name.
  EXPECT_TRUE(n.error().Text().starts_with("s3 download backups/" + key + " bytes ")) << n.error().Text();
}

}  // namespace
}  // namespace tarnwell::storage
