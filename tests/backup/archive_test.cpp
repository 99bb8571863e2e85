#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "backup/archive.h"
#include "base/fileutil.h"
#include "execwin/process.h"
#include "secrets/secrets.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::backup;
namespace fs = std::filesystem;

namespace {

// Mixed content: compressible runs and random bytes, larger than one buffer.
std::string sampleData(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    if (rng() % 2) {
      s.append(std::string(100 + rng() % 5000, static_cast<char>('a' + rng() % 26)));
    } else {
      for (int i = 0; i < 3000; ++i) s += static_cast<char>(rng());
    }
  }
  s.resize(n);
  return s;
}

execwin::Output run(std::vector<std::string> argv) {
  execwin::Output o;
  auto r = execwin::Run(Context::Background(), {.path = argv[0], .args = {argv.begin() + 1, argv.end()}}, &o);
  return r ? *r : o;
}

class Archives : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  std::string fbk = dir.str() + "/20260601_023000.fbk";
  std::string data = sampleData(3 * 1024 * 1024 + 17);
  void SetUp() override { ASSERT_TRUE(WriteFileAtomic(fbk, data, 0644)); }
};

}  // namespace

TEST(ArchiveExt, Table) {
  struct Case {
    const char* key;
    ArchiveKind kind;
    const char* want;
  } cases[] = {
      {"a/b.fbk", ArchiveKind::ArchiveNone, "a/b.fbk"},
      {"a/b.FBK", ArchiveKind::ArchiveGzip, "a/b.fbk.gz"},
      {"a/b", ArchiveKind::ArchiveZipAES, "a/b.fbk.zip"},
      {"a/b.fbk.gz", ArchiveKind::ArchiveZipAES, "a/b.fbk.gz"},
      {"a/b.FBK.ZIP", ArchiveKind::ArchiveGzip, "a/b.FBK.ZIP"},
      {"a/b.fbk", ArchiveKind::ArchiveZipAES, "a/b.fbk.zip"},
      {"noext", ArchiveKind::ArchiveNone, "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyArchiveExt(c.key, c.kind), c.want) << c.key;
}

TEST(ArchivePasswordLookup, FromTheSecretStore) {
  secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
  EXPECT_EQ(*ArchivePassword(nullptr), "");
  config::BackupJob job{.id = "j"};
  EXPECT_EQ(*ArchivePassword(&job), "");
  job.archive_password_ref = "job/j/archive_password";
  auto missing = ArchivePassword(&job);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "keyring get \"job/j/archive_password\": secret not found in keyring");
  ASSERT_TRUE(secrets::Set(job.archive_password_ref, " senha com espaço "));
  EXPECT_EQ(*ArchivePassword(&job), " senha com espaço ");
  secrets::UseBackend(nullptr);
}

TEST_F(Archives, GzipReadsBackWithStandardToolsUnderItsName) {
  std::string gz = dir.str() + "/out/20260601_023000.fbk.gz";
  ASSERT_TRUE(CompressFile(fbk, gz, ArchiveKind::ArchiveGzip, ""));
  EXPECT_EQ(run({"gzip", "-t", gz}).exitCode, 0);
  // The header names the .fbk and carries no time: gzip -N restores that name.
  auto list = run({"gzip", "-lvN", gz});
  EXPECT_NE(list.out.find("20260601_023000.fbk"), std::string::npos) << list.out;
  auto bytes = ReadFile(gz);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[3] & 0x08, 0x08);                  // FNAME present
  EXPECT_EQ(bytes->substr(4, 4), std::string(4, '\0'));  // MTIME 0
  auto unpacked = run({"/bin/sh", "-c", "gzip -dc \"$0\"", gz});
  EXPECT_TRUE(unpacked.out == data);
  EXPECT_LT(bytes->size(), data.size());

  auto back = DecompressGzipToTemp(gz);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, gz + ".verify.fbk");
  EXPECT_TRUE(*ReadFile(*back) == data);
}

TEST_F(Archives, DamagedGzipFails) {
  std::string gz = dir.str() + "/x.fbk.gz";
  ASSERT_TRUE(CompressGzip(fbk, gz));
  std::string bytes = *ReadFile(gz);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"cut", bytes.substr(0, bytes.size() / 2)},
      {"crc", bytes.substr(0, bytes.size() - 8) + std::string("\x01\x02\x03\x04", 4) + bytes.substr(bytes.size() - 4)},
      {"not gzip", data.substr(0, 1000)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(gz, c.content, 0644));
    auto r = DecompressGzipToTemp(gz);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST_F(Archives, ZipAESOpensWith7zAndTheRightPasswordOnly) {
  std::string zip = dir.str() + "/20260601_023000.fbk.zip";
  ASSERT_TRUE(CompressFile(fbk, zip, ArchiveKind::ArchiveZipAES, "s3nh@ forte"));
  auto list = run({"7z", "l", "-slt", "-ps3nh@ forte", zip});
  ASSERT_EQ(list.exitCode, 0) << list.out;
  EXPECT_NE(list.out.find("Path = 20260601_023000.fbk"), std::string::npos);
  EXPECT_NE(list.out.find("Method = AES-256 Deflate"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Encrypted = +"), std::string::npos);
  size_t entries = 0;
  for (size_t p = 0; (p = list.out.find("\nPath = ", p)) != std::string::npos; ++p) ++entries;
  EXPECT_EQ(entries, 2u);  // the archive itself and its one entry

  auto out = dir.str() + "/x7";
  EXPECT_EQ(run({"7z", "x", "-y", "-ps3nh@ forte", "-o" + out, zip}).exitCode, 0);
  EXPECT_TRUE(*ReadFile(out + "/20260601_023000.fbk") == data);
  EXPECT_NE(run({"7z", "t", "-pwrong", zip}).exitCode, 0);

  auto back = DecompressZipAESToTemp(zip, "s3nh@ forte");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*ReadFile(*back) == data);
  fs::remove(*back);
  auto wrong = DecompressZipAESToTemp(zip, "errada");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(fs::exists(zip + ".verify.fbk"));
  EXPECT_EQ(DecompressZipAESToTemp(zip, "").error().Text(), "zip protegido por senha");
}

TEST_F(Archives, ZipErrors) {
  std::string zip = dir.str() + "/blank.fbk.zip";
  EXPECT_EQ(CompressZipAES(fbk, zip, "  \t").error().Text(),
            "senha do arquivo compactado é obrigatória para ZIP criptografado");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(CompressFile(fbk, zip, ArchiveKind::ArchiveNone, "x").error().Text(), "compressão não solicitada");
  // An archive with no entry.
  std::string empty = dir.str() + "/empty.zip";
  ASSERT_TRUE(WriteFileAtomic(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'), 0644));
  EXPECT_EQ(DecompressZipAESToTemp(empty, "x").error().Text(), "zip vazio: " + empty);
}

// About one wrong password in 65,536 passes the two-byte check and fails only while reading. The same
// path is taken by damaged data under the right password: it must end in an error and leave nothing.
TEST_F(Archives, DataThatFailsWhileReadingLeavesNoOutput) {
  std::string zip = dir.str() + "/w.fbk.zip";
  ASSERT_TRUE(CompressZipAES(fbk, zip, "certa"));
  std::string bytes = *ReadFile(zip);
  for (size_t at : {bytes.size() / 3, bytes.size() / 2}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    ASSERT_TRUE(WriteFileAtomic(zip, damaged, 0644));
    auto r = DecompressZipAESToTemp(zip, "certa");
    ASSERT_FALSE(r) << at;
    EXPECT_FALSE(fs::exists(zip + ".verify.fbk")) << r.error().Text();
  }
}
