// One contract for every destination, run against a folder, the S3 test server (through the
// signature-checking proxy) and the in-memory destination the other tests may use in their place: what is
// stored reads back byte for byte, the commit gate decides whether a copy appears, listing names what is
// there, a deletion removes it, and retention keeps each job's own newest copies and nothing else goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "pathlayout/pathlayout.h"
#include "platform/file.h"
#include "storage/helpers.h"
#include "storage/local.h"
#include "storage/retention.h"
#include "storage/s3.h"
#include "storage/s3client.h"
#include "support/memory_destination.h"

namespace tarnwell::storage {
namespace {

using testing::env;

const Context bg = Context::Background();

// A key space of its own for every case, so parallel runs and reruns never meet in a shared bucket.
std::string uniq() {
  static std::atomic<int> n{0};
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("contract-{}-{}-{}", ::getpid(), ns % 1000000000, n++);
}

struct Subject {
  std::string name;
  // Null when the destination's service is not here (the case then skips, or fails when it is required).
  std::function<std::shared_ptr<Destination>()> make;
};

std::shared_ptr<Destination> s3Destination() {
  const std::string endpoint = env("TARNWELL_TEST_S3_ENDPOINT");
  if (endpoint.empty()) return nullptr;
  Credentials c{env("TARNWELL_TEST_S3_ACCESS_KEY"), env("TARNWELL_TEST_S3_SECRET_KEY"), "", "static", false, {}};
  auto client = S3Client::New({"us-east-1", endpoint, true, std::make_shared<StaticCredentialsProvider>(c)});
  if (!client) return nullptr;
  return std::make_shared<S3Destination>(std::move(*client), env("TARNWELL_TEST_S3_BUCKET"), "contrato");
}

class DestinationContract : public ::testing::TestWithParam<Subject> {
 protected:
  void SetUp() override {
    dest = GetParam().make();
    REQUIRE_SERVICE(dest != nullptr, "the S3 test server (TARNWELL_TEST_S3_ENDPOINT)");
    root = uniq();
  }
  Result<std::string> put(const std::string& key, const std::string& data, const CommitGate& gate = nullptr) {
    StringBody body(data);
    return dest->Upload(bg, key, body, int64_t(data.size()), nullptr, gate);
  }
  Result<std::string> get(const std::string& key) {
    std::string got;
    struct StringSink final : Sink {
      std::string& s;
      explicit StringSink(std::string& into) : s(into) {}
      Status WriteAt(int64_t off, std::span<const char> data) override {
        if (s.size() < size_t(off) + data.size()) s.resize(size_t(off) + data.size());
        std::copy(data.begin(), data.end(), s.begin() + off);
        return Ok();
      }
    } sink(got);
    auto n = dest->Download(bg, key, sink, nullptr);
    if (!n) return Fail(n.error());
    if (*n != int64_t(got.size())) return Fail(Error::Format("{} bytes counted, {} written", *n, got.size()));
    return got;
  }
  std::vector<std::string> listed(const std::string& prefix) {
    auto l = dest->ListByPrefix(bg, prefix);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    std::vector<std::string> out;
    if (l) {
      for (const auto& o : *l) out.push_back(o.key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<Destination> dest;
  std::string root;
};

TEST_P(DestinationContract, WhatIsStoredReadsBackAndIsListedAndDeleted) {
  const std::string key = root + "/cliente/db/copia.fbk.gz";
  const std::string first = testing::randomBytes(300 * 1024 + 7, 1), second = testing::randomBytes(1000, 2);
  auto tag = put(key, first);
  ASSERT_TRUE(tag) << tag.error().Text();
  auto head = dest->Head(bg, key);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->size, int64_t(first.size()));
  if (!head->checksum.empty()) {
    EXPECT_EQ(head->checksum, *tag) << "Head gives back what Upload answered";
  }
  auto got = get(key);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == first) << "the copy reads back byte for byte";
  EXPECT_EQ(listed(root), std::vector<std::string>{dest->StoredKey(key)});

  // The same key again holds the new copy alone.
  ASSERT_TRUE(put(key, second));
  EXPECT_EQ(dest->Head(bg, key)->size, int64_t(second.size()));
  EXPECT_TRUE(*get(key) == second);
  EXPECT_EQ(listed(root).size(), 1u);

  ASSERT_TRUE(dest->Delete(bg, key));
  EXPECT_FALSE(dest->Head(bg, key));
  EXPECT_FALSE(get(key)) << "a key that is not there is not downloaded";
  EXPECT_TRUE(listed(root).empty());
}

TEST_P(DestinationContract, TheCommitGateDecidesWhetherTheCopyAppears) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    const std::string key = root + (allow ? "/sim.fbk" : "/nao.fbk");
    const std::string data = testing::randomBytes(200 * 1024, allow ? 3 : 4);
    int asked = 0;
    auto tag = put(key, data, [&]() -> Status {
      ++asked;
      EXPECT_FALSE(dest->Head(bg, key)) << "visible before the gate let it";
      if (!allow) return Fail(Error("teste de restauração falhou"));
      return Ok();
    });
    EXPECT_EQ(asked, 1);
    if (!allow) {
      ASSERT_FALSE(tag);
      EXPECT_EQ(tag.error().Text(), "teste de restauração falhou");
      EXPECT_FALSE(dest->Head(bg, key));
      continue;
    }
    ASSERT_TRUE(tag) << tag.error().Text();
    EXPECT_TRUE(*get(key) == data);
  }
  EXPECT_EQ(listed(root), std::vector<std::string>{dest->StoredKey(root + "/sim.fbk")});
}

TEST_P(DestinationContract, RetentionKeepsEachJobsOwnNewestAndNothingElse) {
  const std::string tmpl = "{prefix}/{job_name}_{timestamp}.fbk";
  auto series = [&](const std::string& job) {
    return *pathlayout::RenderSeries(tmpl, {.prefix = root, .job_name = job, .hostname = "h"});
  };
  auto keyOf = [&](const std::string& job, int i) { return fmt::format("{}/{}_20260601_0{}0000.fbk", root, job, i); };
  std::vector<std::string> a, b;
  for (int i = 1; i <= 4; ++i) {
    a.push_back(keyOf("a", i));
    ASSERT_TRUE(put(a.back(), "a" + std::to_string(i)));
    b.push_back(keyOf("b", i));
    ASSERT_TRUE(put(b.back(), "b" + std::to_string(i)));
  }
  const std::string other = root + "/LEIA-ME.txt", partial = root + "/a_20260601_090000.fbk.partial";
  ASSERT_TRUE(put(other, "nota"));
  ASSERT_TRUE(put(partial, "meio"));

  auto gone = ApplyRetention(bg, *dest, series("a"), 2, a.back());
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, (std::vector<std::string>{dest->StoredKey(a[0]), dest->StoredKey(a[1])}));
  std::vector<std::string> want;
  for (const auto& k : {a[2], a[3], b[0], b[1], b[2], b[3], other, partial}) want.push_back(dest->StoredKey(k));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(root), want);
}

INSTANTIATE_TEST_SUITE_P(
    EveryDestination, DestinationContract,
    ::testing::Values(Subject{"folder",
                              [] {
                                // The folder outlives the case only as long as the process: it is under the
                                // test's temporary folder.
                                static testing::TempDir dir;
                                return std::make_shared<LocalDestination>(dir.path());
                              }},
                      Subject{"s3", s3Destination},
                      Subject{"memory", [] { return std::make_shared<tarnwell::testing::MemoryDestination>(); }}),
    [](const ::testing::TestParamInfo<Subject>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwell::storage
