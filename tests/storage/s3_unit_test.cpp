#include <httplib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/timefmt.h"
#include "helpers.h"
#include "storage/credentials.h"
#include "storage/s3.h"
#include "storage/sigv4.h"
#include "support/testenv.h"

namespace tarnwell::storage {
namespace {

using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

const Context bg = Context::Background();

SysTime at(const char* t) {
  return *ParseRFC3339(t);
}

// The worked examples of the AWS documentation: the IAM ListUsers request of the general Signature
// Version 4 guide, and the four S3 examples of "Signature Calculations for the Authorization Header".
TEST(SignV4, PublishedExamples) {
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string s3AK = "AKIAIOSFODNN7EXAMPLE", s3SK = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string host = "examplebucket.s3.amazonaws.com";
  struct Case {
    std::string name;
    SigningInput in;
    std::string signedHeaders;
    std::string signature;
  } cases[] = {
      {"IAM ListUsers",
       {"GET",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Host", "iam.amazonaws.com"}},
        emptyHash,
        at("2015-08-30T12:36:00Z"),
        "us-east-1",
        "iam",
        "AKIDEXAMPLE",
        "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"S3 GET object with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", emptyHash}},
        emptyHash,
        at("2013-05-24T00:00:00Z"),
        "us-east-1",
        "s3",
        s3AK,
        s3SK},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3 PUT object",
       {"PUT",
        "/" + uriEncode("test$file.text", true),
        {},
        {{"Host", host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", sha256Hex("Welcome to Amazon S3.")}},
        sha256Hex("Welcome to Amazon S3."),
        at("2013-05-24T00:00:00Z"),
        "us-east-1",
        "s3",
        s3AK,
        s3SK},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"S3 GET bucket lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", host}, {"x-amz-content-sha256", emptyHash}},
        emptyHash,
        at("2013-05-24T00:00:00Z"),
        "us-east-1",
        "s3",
        s3AK,
        s3SK},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"S3 list objects",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", host}, {"x-amz-content-sha256", emptyHash}},
        emptyHash,
        at("2013-05-24T00:00:00Z"),
        "us-east-1",
        "s3",
        s3AK,
        s3SK},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    Signed s = SignV4(c.in);
    EXPECT_EQ(s.signedHeaders, c.signedHeaders) << c.name;
    EXPECT_EQ(s.signature, c.signature) << c.name << "\n" << s.canonicalRequest;
  }
  // The intermediate values the IAM example publishes.
  Signed iam = SignV4(cases[0].in);
  EXPECT_EQ(sha256Hex(iam.canonicalRequest),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(toHex(signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  EXPECT_EQ(iam.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SignV4, Encoding) {
  EXPECT_EQ(uriEncode("a b/ç~_-.*+=", true), "a%20b/%C3%A7~_-.%2A%2B%3D");
  EXPECT_EQ(uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(canonicalQuery({{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x+y="}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%20b%2Fc");
  EXPECT_EQ(canonicalQuery({{"uploads", ""}}), "uploads=");
}

TEST(CRC32, Base64OfTheBigEndianValue) {
  EXPECT_EQ(crc32Base64(0x0d4a1185), "DUoRhQ==");  // CRC32 of "hello world"
  EXPECT_EQ(crc32Base64(0), "AAAAAA==");
  EXPECT_EQ(crc32Base64(0xffffffff), "/////w==");
}

TEST(PartSize, FiveMiBUntilTenThousandParts) {
  const int64_t MiB = 1 << 20;
  struct Case {
    int64_t size, want;
  } cases[] = {
      {1024, 5 * MiB},
      {5 * MiB, 5 * MiB},
      {5 * MiB * 10000 - 1, 5 * MiB},
      {5 * MiB * 10000, 5 * MiB + 1},
      {100LL * 1024 * MiB, 100LL * 1024 * MiB / 10000 + 1},
  };
  for (const auto& c : cases) {
    int64_t ps = partSizeFor(c.size);
    EXPECT_EQ(ps, c.want) << c.size;
    EXPECT_LE((c.size + ps - 1) / ps, 10000) << c.size;
  }
}

std::unique_ptr<S3Destination> dest(const std::string& prefix, const std::string& endpoint = "",
                                    bool pathStyle = true, const std::string& region = "",
                                    std::shared_ptr<Clock> clock = nullptr) {
  S3ClientConfig cfg{
      region, endpoint, pathStyle,
      std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "SK", "", "static", false, {}}), clock};
  auto c = S3Client::New(cfg);
  EXPECT_TRUE(c) << c.error().Text();
  return std::make_unique<S3Destination>(std::move(*c), "bkt", prefix);
}

TEST(S3Destination, FullKey) {
  config::CloudProfile p;
  p.bucket = "bkt";
  p.prefix = "/backups/";
  p.access_key_ref = p.secret_ref = "aws-default";
  auto d = NewS3FromProfile(bg, &p, SystemClock());
  ASSERT_TRUE(d);
  ASSERT_EQ((*d)->Prefix(), "backups");
  struct Case {
    std::string key, want;
  } withPrefix[] = {
      {"x.fbk", "backups/x.fbk"},
      {"/x.fbk", "backups/x.fbk"},
      {"backups/x.fbk", "backups/x.fbk"},
      {"backupsX/y.fbk", "backups/backupsX/y.fbk"},
      {"", "backups/"},
      {"a\\b", "backups/a\\b"},
  };
  for (const auto& c : withPrefix) EXPECT_EQ((*d)->fullKey(c.key), c.want) << c.key;
  auto none = dest("");
  EXPECT_EQ(none->fullKey("/x.fbk"), "x.fbk");
  EXPECT_EQ(none->fullKey("//x.fbk"), "/x.fbk");
  EXPECT_EQ(none->fullKey("a/b"), "a/b");
}

TEST(S3Client, Addressing) {
  struct Case {
    std::string endpoint;
    bool pathStyle;
    std::string region;
    std::string url, host;
  } cases[] = {
      {"http://127.0.0.1:9000", true, "", "http://127.0.0.1:9000/bkt/a%20b/c.fbk?uploads=", "127.0.0.1:9000"},
      {"http://s3.localhost:9000/", false, "",
       "http://bkt.s3.localhost:9000/a%20b/c.fbk?uploads=", "bkt.s3.localhost:9000"},
      {"https://gw.example/s3", true, "", "https://gw.example/s3/bkt/a%20b/c.fbk?uploads=", "gw.example"},
      {"", false, "",
       "https://bkt.s3.us-east-1.amazonaws.com/a%20b/c.fbk?uploads=", "bkt.s3.us-east-1.amazonaws.com"},
      {"", true, "sa-east-1",
       "https://s3.sa-east-1.amazonaws.com/bkt/a%20b/c.fbk?uploads=", "s3.sa-east-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    auto d = dest("", c.endpoint, c.pathStyle, c.region);
    auto t = d->Client().TargetOf("bkt", "a b/c.fbk", {{"uploads", ""}});
    EXPECT_EQ(t.url, c.url) << c.endpoint;
    EXPECT_EQ(t.host, c.host) << c.endpoint;
  }
  EXPECT_EQ(dest("")->Client().Region(), "us-east-1");
  for (std::string bad : {"127.0.0.1:9000", "ftp://x", "http://", "http://user@host"}) {
    EXPECT_FALSE(S3Client::New({"", bad, true, nullptr})) << bad;
  }
}

TEST(ParseAWSProcessCredentials, Shapes) {
  struct Case {
    std::string out;
    std::string err;  // empty: parses
    bool expires;
  } cases[] = {
      {R"({"Version": 1, "AccessKeyId": "AK", "SecretAccessKey": "SK"})", "", false},
      {R"({"Version": 1, "AccessKeyId": "AK", "SecretAccessKey": "SK", "SessionToken": "T",
           "Expiration": "2026-12-16T10:46:49+00:00"})",
       "", true},
      {R"({"AccessKeyId": "AK", "SecretAccessKey": "SK", "Expiration": "0001-01-01T00:00:00Z"})", "", false},
      {R"({"AccessKeyId": "", "SecretAccessKey": "SK"})", "AWS CLI não devolveu credenciais. Rode aws login.",
       false},
      {R"({"AccessKeyId": "AK"})", "AWS CLI não devolveu credenciais. Rode aws login.", false},
      {R"({})", "AWS CLI não devolveu credenciais. Rode aws login.", false},
      {"not json", "resposta inválida da AWS CLI", false},
      {"[1, 2]", "resposta inválida da AWS CLI", false},
      {R"({"AccessKeyId": 5, "SecretAccessKey": "SK"})", "resposta inválida da AWS CLI", false},
      {R"({"AccessKeyId": "AK", "SecretAccessKey": "SK", "Expiration": "tomorrow"})",
       "resposta inválida da AWS CLI", false},
  };
  for (const auto& c : cases) {
    auto r = parseAWSProcessCredentials(c.out);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().Text(), c.err) << c.out;
      continue;
    }
    ASSERT_TRUE(r) << c.out << ": " << r.error().Text();
    EXPECT_EQ(r->access_key_id, "AK");
    EXPECT_EQ(r->secret_access_key, "SK");
    EXPECT_EQ(r->source, "aws-cli");
    EXPECT_EQ(r->can_expire, c.expires) << c.out;
    if (c.expires) {
      EXPECT_EQ(r->session_token, "T");
      EXPECT_EQ(r->expires, at("2026-12-16T10:46:49Z"));
    }
  }
}

class CountingProvider : public CredentialsProvider {
 public:
  explicit CountingProvider(std::optional<SysTime> expires) : expires_(expires) {}
  Result<Credentials> Retrieve(const Context&) override {
    int n = ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Credentials c{"AK" + std::to_string(n),    "SK", "", "test", expires_.has_value(),
                  expires_.value_or(SysTime{})};
    return c;
  }
  std::atomic<int> calls{0};

 private:
  std::optional<SysTime> expires_;
};

TEST(CredentialsCache, ReusesUntilExpiry) {
  SysTime now = at("2026-01-01T00:00:00Z");
  auto expiring = std::make_shared<CountingProvider>(at("2026-01-01T01:00:00Z"));
  CredentialsCache cache(expiring, [&] { return now; });
  EXPECT_EQ(cache.Retrieve(bg)->access_key_id, "AK1");
  now = at("2026-01-01T00:59:59Z");
  EXPECT_EQ(cache.Retrieve(bg)->access_key_id, "AK1");
  now = at("2026-01-01T01:00:00Z");
  EXPECT_EQ(cache.Retrieve(bg)->access_key_id, "AK2");
  EXPECT_EQ(expiring->calls, 2);

  auto forever = std::make_shared<CountingProvider>(std::nullopt);
  CredentialsCache keep(forever, [&] { return now; });
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { EXPECT_EQ(keep.Retrieve(bg)->access_key_id, "AK1"); });
  ts.clear();
  now = at("2099-01-01T00:00:00Z");
  EXPECT_EQ(keep.Retrieve(bg)->access_key_id, "AK1");
  EXPECT_EQ(forever->calls, 1) << "one retrieval at a time, shared by the waiting callers";
}

// The stand-in CLI is a shell script: these run on Linux only.
#ifndef _WIN32
// A stand-in "aws" on PATH: prints what the test wants and records how it was called.
class FakeCLI {
 public:
  explicit FakeCLI(const std::string& script) {
    writeFile(dir_ / "bin/aws",
              "#!/bin/sh\n"
              "echo \"$@|$AWS_EC2_METADATA_DISABLED\" >> " +
                  dir_ / "calls" + "\n" + script);
    ::chmod((dir_ / "bin/aws").c_str(), 0755);
    oldPath_ = testing::env("PATH");
    ::setenv("PATH", (dir_ / "bin:/usr/bin:/bin").c_str(), 1);
  }
  ~FakeCLI() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string calls() const { return testing::readFile(dir_ / "calls"); }
  std::string dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

TEST(CLICredentials, RunsExportCredentials) {
  testenv::ScopedEnv noMetadata("AWS_EC2_METADATA_DISABLED", "true");
  FakeCLI cli(
      R"(echo '{"Version": 1, "AccessKeyId": "AKCLI", "SecretAccessKey": "SKCLI", "SessionToken": "TOK"}')");
  auto found = findAWSCLI();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, cli.dir() + "/bin/aws");
  cliCredentialsProvider p;
  auto c = p.Retrieve(bg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "AKCLI");
  EXPECT_EQ(c->session_token, "TOK");
  EXPECT_EQ(cli.calls(), "configure export-credentials --format process|true\n");
  // Every retrieval runs the CLI anew; the cache in front of it does not.
  ASSERT_TRUE(p.Retrieve(bg));
  CredentialsCache cache(std::make_shared<cliCredentialsProvider>());
  ASSERT_TRUE(cache.Retrieve(bg));
  ASSERT_TRUE(cache.Retrieve(bg));
  EXPECT_EQ(cli.calls().size(),
            3 * std::string("configure export-credentials --format process|true\n").size());
}

// The CLI gets our environment as it is: on a cloud server it may take the instance's role, which the
// metadata switch would turn off. Tests that run a real CLI set the switch themselves.
TEST(CLICredentials, MetadataSwitchComesOnlyFromTheEnvironment) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("true"),
                                           std::optional<std::string>("false")}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    testenv::ScopedEnv setting("AWS_EC2_METADATA_DISABLED", value);
    FakeCLI cli(R"(echo '{"AccessKeyId": "AK", "SecretAccessKey": "SK"}')");
    auto c = cliCredentialsProvider().Retrieve(bg);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(cli.calls(), "configure export-credentials --format process|" + value.value_or("") + "\n");
  }
}

TEST(CLICredentials, Failures) {
  struct Case {
    std::string script;
    std::string err;
  } cases[] = {
      {"echo 'Unable to retrieve credentials: no credentials found' >&2; exit 253",
       "AWS CLI sem sessão utilizável: exit status 253"},
      {"echo hello", "resposta inválida da AWS CLI"},
      {R"(echo '{"AccessKeyId": "", "SecretAccessKey": ""}')",
       "AWS CLI não devolveu credenciais. Rode aws login."},
  };
  for (const auto& c : cases) {
    FakeCLI cli(c.script);
    auto r = cliCredentialsProvider().Retrieve(bg);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The caller's context bounds the run (as the 20 s limit does).
  FakeCLI slow("sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto r = cliCredentialsProvider().Retrieve(bg.WithTimeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "AWS CLI sem sessão utilizável: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

#endif

TEST(FindAWSCLI, InstallerFoldersAndNotFound) {
  TempDir d;
  std::string oldPath = testing::env("PATH");
  testenv::setenv("PATH", (d / "empty").c_str(), 1);
  testenv::unsetenv("ProgramFiles");
  testenv::unsetenv("ProgramFiles(x86)");
  testenv::unsetenv("LOCALAPPDATA");
  auto none = findAWSCLI();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "AWS CLI não encontrada. Instale a AWS CLI e faça login antes de testar o destino.");

  writeFile(d / "pf/Amazon/AWSCLIV2/aws.exe", "");
  testenv::setenv("ProgramFiles", (d / "pf").c_str(), 1);
  EXPECT_EQ(fs::path(*findAWSCLI()), fs::path(d / "pf/Amazon/AWSCLIV2/aws.exe"));
  writeFile(d / "local/Programs/Amazon/AWSCLIV2/aws.exe", "");
  testenv::setenv("LOCALAPPDATA", (d / "local").c_str(), 1);
  EXPECT_EQ(fs::path(*findAWSCLI()), fs::path(d / "local/Programs/Amazon/AWSCLIV2/aws.exe"));
  testenv::unsetenv("ProgramFiles");
  testenv::unsetenv("LOCALAPPDATA");
  testenv::setenv("PATH", oldPath.c_str(), 1);
}

#ifndef _WIN32
// Debian's AWS CLI, fed static credentials through its environment.
TEST(CLICredentials, RealAWSCLI) {
  REQUIRE_SERVICE(::access("/usr/bin/aws", X_OK) == 0, "/usr/bin/aws (Debian package awscli)");
  TempDir d;
  std::string oldPath = testing::env("PATH");
  // Another Python installation's aws 1.x may come first on PATH; it knows no export-credentials.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("AWS_CONFIG_FILE", (d / "none").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (d / "none").c_str(), 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "AKREAL", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "SKREAL", 1);
  ::setenv("AWS_SESSION_TOKEN", "TOKREAL", 1);
  auto c = cliCredentialsProvider().Retrieve(bg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "AKREAL");
  EXPECT_EQ(c->secret_access_key, "SKREAL");
  EXPECT_EQ(c->session_token, "TOKREAL");

  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  auto none = cliCredentialsProvider().Retrieve(bg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "AWS CLI sem sessão utilizável: exit status 253");
  ::setenv("PATH", oldPath.c_str(), 1);
}
#endif

// A bare-bones service on loopback for the answers s3rver never gives: no entity tag, no length, and a
// HeadBucket that is refused.
TEST(S3Destination, OddButValidAnswers) {
  httplib::Server srv;
  std::atomic<int> puts{0}, deletes{0}, headBucket{0};
  srv.Put(".*", [&](const httplib::Request&, httplib::Response& res) {
    puts++;
    res.status = 200;  // no ETag
  });
  srv.Delete(".*", [&](const httplib::Request&, httplib::Response& res) {
    deletes++;
    res.status = 204;
  });
  srv.Get("/bkt", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("<Error><Code>AccessDenied</Code><Message>no</Message></Error>", "application/xml");
  });
  srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD" && req.path == "/bkt") {
      headBucket++;
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "HEAD") {
      res.status = 200;
      res.set_header("ETag", "\"\"abc\"\"");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto d = dest("", "http://127.0.0.1:" + std::to_string(port), true);

  StringBody b("x");
  auto tag = d->Upload(bg, "k", b, 1, nullptr);
  ASSERT_TRUE(tag) << tag.error().Text();
  EXPECT_EQ(*tag, "") << "no entity tag: an empty checksum, and still a success";
  auto h = d->Head(bg, "k");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->checksum, "abc") << "every surrounding quote goes";
  auto st = d->Test(bg);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(headBucket, 1) << "HeadBucket is sent, and its refusal does not fail the test";
  EXPECT_EQ(puts, 2);
  EXPECT_EQ(deletes, 1);
  auto list = d->ListByPrefix(bg, "");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "s3 ListObjectsV2 bkt: status 403: AccessDenied: no");
  srv.stop();
}

// Requests are signed at the time of the clock the client was given, so a fake clock drives signatures.
TEST(S3Client, SignsAtItsClocksTime) {
  httplib::Server srv;
  std::string amzDate, auth;
  srv.Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    amzDate = req.get_header_value("x-amz-date");
    auth = req.get_header_value("Authorization");
    res.status = 200;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-06-01T02:30:00Z"));
  auto d = dest("", "http://127.0.0.1:" + std::to_string(port), true, "sa-east-1", clock);
  StringBody b("x");
  ASSERT_TRUE(d->Upload(bg, "k", b, 1, nullptr));
  EXPECT_EQ(amzDate, "20260601T023000Z");
  EXPECT_NE(auth.find("Credential=AK/20260601/sa-east-1/s3/aws4_request"), std::string::npos) << auth;
  srv.stop();
}

// A listing whose server hands out the same continuation token again ends with an error, not a loop.
TEST(S3Destination, RepeatedContinuationTokenEndsTheListing) {
  httplib::Server srv;
  std::atomic<int> pages{0};
  srv.Get("/bkt", [&](const httplib::Request& req, httplib::Response& res) {
    pages++;
    std::string next = req.get_param_value("continuation-token") == "t1" ? "t2" : "t1";
    res.set_content(
        "<ListBucketResult><Contents><Key>a</Key><Size>1</Size>"
        "<LastModified>2026-12-16T10:00:00.000Z</LastModified></Contents>"
        "<IsTruncated>true</IsTruncated><NextContinuationToken>" +
            next + "</NextContinuationToken></ListBucketResult>",
        "application/xml");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto d = dest("", "http://127.0.0.1:" + std::to_string(port), true);
  auto list = d->ListByPrefix(bg, "");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "s3 ListObjectsV2 bkt: the server repeated a continuation token");
  EXPECT_EQ(pages, 3) << "t1, t2, then t1 again";
  srv.stop();
}

// Whatever is written, at its offset.
struct GrowingSink final : Sink {
  std::string data;
  Status WriteAt(int64_t off, std::span<const char> d) override {
    data.resize(std::max(data.size(), size_t(off) + d.size()));
    std::copy(d.begin(), d.end(), data.begin() + off);
    return Ok();
  }
};

// Under a limit, every attempt's bytes count: a request the server turns away once is paid for twice, as
// it crossed the line twice. An error answer's own body is not the object's and does not count.
TEST(S3Client, EveryAttemptPassesThroughTheLimit) {
  const std::string object = testing::randomBytes(300 << 10, 3);
  httplib::Server srv;
  std::mutex mu;
  std::map<std::string, int> seen;  // method and path → requests
  std::map<std::string, std::string> got;
  auto firstTime = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    return ++seen[req.method + " " + req.path] == 1;
  };
  srv.Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (firstTime(req)) {
      res.status = 503;
      res.set_content("<Error><Code>SlowDown</Code><Message>later</Message></Error>", "application/xml");
      return;
    }
    std::lock_guard lock(mu);
    got[req.path] = req.body;
    res.set_header("ETag", "\"t\"");
  });
  srv.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (firstTime(req)) {
      res.status = 500;
      res.set_content("<Error><Code>InternalError</Code><Message>later</Message></Error>", "application/xml");
      return;
    }
    res.set_content(object, "application/octet-stream");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto clock = std::make_shared<FakeClock>(at("2026-06-01T02:30:00Z"));
  auto client = S3Client::New(
      {"", "http://127.0.0.1:" + std::to_string(port), true,
       std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "SK", "", "static", false, {}}), clock});
  ASSERT_TRUE(client) << client.error().Text();

  StringBody window(object);
  struct Case {
    const char* what;
    const char* method;
    const char* key;
    bool fromWindow;  // PUT: a window of a body (an upload's part) rather than bytes in memory
    int64_t counted;
  } cases[] = {
      {"a single PUT sent twice", "PUT", "put", false, 2 * int64_t(object.size())},
      {"a part's window sent twice", "PUT", "part", true, 2 * (int64_t(object.size()) - 1000)},
      {"a GET whose first answer is a 500", "GET", "get", false, int64_t(object.size())},
  };
  for (const auto& c : cases) {
    RateLimit limit(*clock, 64 << 10);
    S3Request req;
    req.op = c.what;
    req.method = c.method;
    req.bucket = "bkt";
    req.key = c.key;
    req.limit = &limit;
    req.payloadHash = std::string(kUnsignedPayload);
    if (c.fromWindow) {
      req.window = &window;
      req.windowOffset = 1000;
      req.windowLength = int64_t(object.size()) - 1000;
    } else if (std::string_view(c.method) == "PUT") {
      req.data = object;
    }
    GrowingSink sink;
    if (std::string_view(c.method) == "GET") req.into = &sink;
    auto r = (*client)->Do(bg, req);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    EXPECT_EQ(limit.Counted(), c.counted) << c.what;
    if (std::string_view(c.method) == "GET") {
      EXPECT_TRUE(sink.data == object) << c.what << ": the bytes differ";
    } else {
      std::lock_guard lock(mu);
      EXPECT_TRUE(got["/bkt/" + std::string(c.key)] == (c.fromWindow ? object.substr(1000) : object))
          << c.what << ": the bytes differ";
    }
  }
  srv.stop();
}

// One object behind a loopback server that can spoil chosen ranges, for the failures s3rver never shows.
class FaultyObjectServer {
 public:
  enum class Fault { status500, denied, cutMidBody, shortBody, precondition, otherTag, stall };
  static constexpr int kEvery = -1;

  explicit FaultyObjectServer(std::string data) : data_(std::move(data)) {
    srv_.Get("/bkt/obj", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FaultyObjectServer() { srv_.stop(); }

  // The first `times` GETs of the range starting at off get fault (kEvery: all of them).
  void Spoil(int64_t off, Fault fault, int times) {
    std::lock_guard lock(mu_);
    faults_[off] = {fault, times};
  }
  int Gets(int64_t off) {
    std::lock_guard lock(mu_);
    return gets_[off];
  }
  int GetsWithoutIfMatch() {
    std::lock_guard lock(mu_);
    return withoutIfMatch_;
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  static constexpr const char* kTag = "\"v1\"";

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", kTag);
    if (req.method == "HEAD") return res.set_content(data_, "application/octet-stream");
    int64_t first = 0, last = 0;
    std::sscanf(req.get_header_value("Range").c_str(), "bytes=%" SCNd64 "-%" SCNd64, &first, &last);
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu_);
      gets_[first]++;
      if (req.get_header_value("If-Match") != kTag) withoutIfMatch_++;
      auto it = faults_.find(first);
      if (it != faults_.end() && it->second.times != 0) {
        fault = it->second.fault;
        if (it->second.times > 0) it->second.times--;
      }
    }
    std::string body = data_.substr(size_t(first), size_t(last - first + 1));
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, data_.size()));
    bool complete = true;
    if (fault) {
      switch (*fault) {
        case Fault::status500:
          return s3Error(res, 500, "InternalError");
        case Fault::denied:
          return s3Error(res, 403, "AccessDenied");
        case Fault::precondition:
          return s3Error(res, 412, "PreconditionFailed");
        case Fault::cutMidBody:
          complete = false;
          [[fallthrough]];
        case Fault::shortBody:
          body.resize(body.size() / 2);
          break;
        case Fault::otherTag:
          res.set_header("ETag", "\"v2\"");
          break;
        case Fault::stall:
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
          break;
      }
    }
    // Chunked, so that the server's own handling of ranges leaves the answer as written here.
    res.set_chunked_content_provider("application/octet-stream",
                                     [body, complete](size_t, httplib::DataSink& sink) {
                                       sink.write(body.data(), body.size());
                                       if (complete) sink.done();
                                       return complete;
                                     });
  }
  static void s3Error(httplib::Response& res, int status, const std::string& code) {
    res.status = status;
    std::string xml = "<Error><Code>" + code + "</Code><Message>spoilt</Message></Error>";
    res.set_chunked_content_provider("application/xml", [xml](size_t, httplib::DataSink& sink) {
      sink.write(xml.data(), xml.size());
      sink.done();
      return true;
    });
  }

  struct Spoilt {
    Fault fault;
    int times;
  };
  std::string data_;
  httplib::Server srv_;
  int port_ = 0;
  std::mutex mu_;
  std::map<int64_t, Spoilt> faults_;
  std::map<int64_t, int> gets_;
  int withoutIfMatch_ = 0;
  std::jthread thread_;
};

// Bytes kept in memory at their offsets; writes past the end are refused.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(size_t size) : data_(size, '\0') {}
  Status WriteAt(int64_t off, std::span<const char> d) override {
    std::lock_guard lock(mu_);
    if (off < 0 || size_t(off) + d.size() > data_.size()) return Failf("write past the end at {}", off);
    std::copy(d.begin(), d.end(), data_.begin() + off);
    return Ok();
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

constexpr int64_t kWindow = 64 << 10;

DownloadShape smallWindows() {
  DownloadShape s;
  s.window = kWindow;
  s.pause = std::chrono::milliseconds(1);
  return s;
}

// Five windows, the last one short: 0, 64 Ki, 128 Ki, 192 Ki, 256 Ki.
const std::string kObject = testing::randomBytes(size_t(4 * kWindow + 12345), 7);

TEST(S3Download, PassingFaultsAreRetriedPerRange) {
  using F = FaultyObjectServer::Fault;
  struct Spoil {
    int64_t off;
    F fault;
  };
  struct Case {
    std::string name;
    std::vector<Spoil> once;
  } cases[] = {
      {"a 500 and a short body", {{kWindow, F::status500}, {3 * kWindow, F::shortBody}}},
      {"a body cut in the middle", {{2 * kWindow, F::cutMidBody}}},
      {"a short body on the last, partial window", {{4 * kWindow, F::shortBody}}},
      {"an answer that stalls", {{0, F::stall}}},
      {"every window once",
       {{0, F::shortBody},
        {kWindow, F::cutMidBody},
        {2 * kWindow, F::status500},
        {3 * kWindow, F::shortBody},
        {4 * kWindow, F::status500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyObjectServer srv(kObject);
    for (const auto& s : c.once) srv.Spoil(s.off, s.fault, 1);
    auto d = dest("", srv.Endpoint());
    DownloadShape shape = smallWindows();
    // Short only where a stall is wanted, so that a slow machine's ordinary answer is never taken for one.
    if (std::any_of(c.once.begin(), c.once.end(), [](const Spoil& s) { return s.fault == F::stall; }))
      shape.stallSeconds = 1;
    d->SetDownloadShape(shape);
    MemorySink sink(kObject.size());
    std::vector<int> progress;
    auto n = d->Download(bg, "obj", sink, [&](int p) { progress.push_back(p); });
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, int64_t(kObject.size()));
    EXPECT_TRUE(sink.Data() == kObject) << "the bytes differ";
    for (int64_t off = 0; off < int64_t(kObject.size()); off += kWindow) {
      bool spoilt = std::any_of(c.once.begin(), c.once.end(), [&](const Spoil& s) { return s.off == off; });
      EXPECT_EQ(srv.Gets(off), spoilt ? 2 : 1) << "range at " << off;
    }
    EXPECT_EQ(srv.GetsWithoutIfMatch(), 0) << "every GET is tied to the entity tag of the HEAD";
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }
}

TEST(S3Download, LastingOrHardFaultsEndTheDownload) {
  using F = FaultyObjectServer::Fault;
  const int attempts = smallWindows().attempts;
  const int clientAttempts = S3Client::kMaxAttempts;
  struct Case {
    std::string name;
    int64_t off;
    F fault;
    int times;
    std::string error;  // the end of the error's text
    int gets;           // of the spoilt range
    bool changed;
  } cases[] = {
      {"a 500 every time", kWindow, F::status500, FaultyObjectServer::kEvery,
       "status 500: InternalError: spoilt", attempts * clientAttempts, false},
#ifdef _WIN32
      // Wine's WinHTTP ends a chunked body cut off by the connection's close quietly: the download's own
      // count of bytes catches it, and retries it per window.
      {"a cut body every time", 2 * kWindow, F::cutMidBody, FaultyObjectServer::kEvery,
       "the answer ended after 32768 of 65536 bytes", attempts, false},
#else
      {"a cut body every time", 2 * kWindow, F::cutMidBody, FaultyObjectServer::kEvery,
       "transfer closed with outstanding read data remaining", attempts * clientAttempts, false},
#endif
      {"a short body every time", 3 * kWindow, F::shortBody, FaultyObjectServer::kEvery,
       "the answer ended after 32768 of 65536 bytes", attempts, false},
      {"access denied, once", kWindow, F::denied, 1, "status 403: AccessDenied: spoilt", 1, false},
      {"412: another version", 2 * kWindow, F::precondition, 1, "o objeto mudou durante o download", 1, true},
      {"another entity tag", 4 * kWindow, F::otherTag, 1, "o objeto mudou durante o download", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyObjectServer srv(kObject);
    srv.Spoil(c.off, c.fault, c.times);
    auto d = dest("", srv.Endpoint());
    d->SetDownloadShape(smallWindows());
    MemorySink sink(kObject.size());
    std::vector<int> progress;
    auto n = d->Download(bg, "obj", sink, [&](int p) { progress.push_back(p); });
    ASSERT_FALSE(n);
    const std::string& text = n.error().Text();
    int64_t last = std::min<int64_t>(c.off + kWindow, int64_t(kObject.size())) - 1;
    EXPECT_TRUE(text.starts_with(fmt::format("s3 download bkt/obj bytes {}-{}: ", c.off, last))) << text;
    EXPECT_TRUE(text.ends_with(c.error)) << text;
    EXPECT_EQ(n.error().Find<ObjectChanged>() != nullptr, c.changed) << text;
    EXPECT_EQ(srv.Gets(c.off), c.gets) << "attempts at the spoilt range";
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 0) << "no 100 for a failed download";
  }
}

// A sink that refuses a write ends the download at once: another attempt would not help.
TEST(S3Download, SinkFailureIsNotRetried) {
  FaultyObjectServer srv(kObject);
  auto d = dest("", srv.Endpoint());
  d->SetDownloadShape(smallWindows());
  MemorySink sink(size_t(3 * kWindow));  // too small for the last two windows
  auto n = d->Download(bg, "obj", sink, nullptr);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find("write past the end at"), std::string::npos) << n.error().Text();
  EXPECT_LE(srv.Gets(3 * kWindow), 1) << "no retry of a refused write";
  EXPECT_LE(srv.Gets(4 * kWindow), 1) << "no retry of a refused write";
}

}  // namespace
}  // namespace tarnwell::storage
