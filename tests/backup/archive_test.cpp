#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "backup/archive.h"
#include "backup/fbk_check.h"
#include "backup/gzip_parallel.h"
#include "base/fspath.h"
#include "process/process.h"
#include "platform/file.h"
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

// Inflates exactly one gzip member with zlib; `rest` is what follows its trailer.
struct Inflated {
  bool ok = false;
  std::string data;
  size_t rest = 0;
};
Inflated inflateOneMember(const std::string& gz) {
  Inflated r;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return r;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string buf(1 << 16, '\0');
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    r.data.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // cut off
  }
  r.ok = rc == Z_STREAM_END;
  r.rest = zs.avail_in;
  inflateEnd(&zs);
  return r;
}

[[maybe_unused]] process::Output run(std::vector<std::string> argv) {
  process::Output o;
  auto r = process::Run(Context::Background(), {.path = argv[0], .args = {argv.begin() + 1, argv.end()}}, &o);
  return r ? *r : o;
}

// What gzip itself makes of an archive: whether `gzip -t` passes, what `gzip -dc` gives and what
// `gzip -lvN` lists. Under Wine the Linux tools are out of reach and zlib reads the file instead; the
// Windows end-to-end run checks the stored archives with gzip on the Linux side.
#ifdef _WIN32
bool gzipAccepts(const std::string& gz) {
  auto bytes = platform::ReadFile(gz);
  if (!bytes) return false;
  Inflated z = inflateOneMember(*bytes);
  return z.ok && z.rest == 0;
}
std::string gzipUnpacked(const std::string& gz) { return inflateOneMember(*platform::ReadFile(gz)).data; }
// The name the header stores (FNAME), which is what gzip -N lists and restores.
std::string gzipListing(const std::string& gz) {
  std::string b = *platform::ReadFile(gz);
  if (b.size() < 10 || !(b[3] & 0x08)) return "";
  size_t at = 10;
  if (b[3] & 0x04) at += 2 + (static_cast<unsigned char>(b[10]) | static_cast<unsigned char>(b[11]) << 8);
  return b.substr(at, b.find('\0', at) - at);
}
#else
bool gzipAccepts(const std::string& gz) { return run({"gzip", "-t", gz}).exitCode == 0; }
std::string gzipUnpacked(const std::string& gz) { return run({"/bin/sh", "-c", "gzip -dc \"$0\"", gz}).out; }
std::string gzipListing(const std::string& gz) { return run({"gzip", "-lvN", gz}).out; }
#endif

class Archives : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  // A folder name with accents, as a user's own folders under Windows often have.
  std::string base = dir.str() + "/cópias de produção";
  std::string fbk = base + "/20260601_023000.fbk";
  std::string data = sampleData(3 * 1024 * 1024 + 17);
  void SetUp() override {
    fs::create_directories(PathOf(base));
    ASSERT_TRUE(platform::WriteFileAtomic(fbk, data, 0644));
  }
};

}  // namespace

// A backup is proved by its start: a real gbak file of this server's version passes; an empty one, one cut
// inside its header, and any other file fail with the sentence the run shows and a kind of their own.
TEST(FbkCheck, OnlyABackupOfGbakPasses) {
  testenv::TempDir d;
  std::ifstream in(std::string(TARNWELL_SOURCE_DIR) + "/tests/windows/fixture/demo.fbk", std::ios::binary);
  const std::string real((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(real.size(), 100u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;  // "" when it is a backup
  } cases[] = {
      {"real", real, ""},
      {"empty", "", "o arquivo está vazio"},
      {"cut short", real.substr(0, 5), "o arquivo tem só 5 bytes"},
      {"text", "gbak: ERROR:Unable to open file\n", "o arquivo não começa com o cabeçalho de um backup do gbak"},
      {"zeros", std::string(4096, '\0'), "o arquivo não começa com o cabeçalho de um backup do gbak"},
      {"gzip of a backup", std::string("\x1f\x8b\x08\x00", 4) + real, "o arquivo não começa com o cabeçalho de um backup do gbak"},
  };
  for (const auto& c : cases) {
    const std::string path = d.str() + "/" + c.name + ".fbk";
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto st = backup::CheckBackupFile(path);
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), std::string("o gbak terminou sem gravar o backup (") + c.why + ")") << c.name;
    EXPECT_NE(st.error().Find<backup::NotABackup>(), nullptr) << c.name;
  }
  auto missing = backup::CheckBackupFile(d.str() + "/nenhum.fbk");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Find<backup::NotABackup>(), nullptr);
}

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
  std::string gz = base + "/out/20260601_023000.fbk.gz";
  ASSERT_TRUE(CompressFile(fbk, gz, ArchiveKind::ArchiveGzip, ""));
  EXPECT_TRUE(gzipAccepts(gz));
  // The header names the .fbk and carries no time: gzip -N restores that name.
  auto list = gzipListing(gz);
  EXPECT_NE(list.find("20260601_023000.fbk"), std::string::npos) << list;
  auto bytes = platform::ReadFile(gz);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[3] & 0x08, 0x08);                  // FNAME present
  EXPECT_EQ(bytes->substr(4, 4), std::string(4, '\0'));  // MTIME 0
  EXPECT_TRUE(gzipUnpacked(gz) == data);
  EXPECT_LT(bytes->size(), data.size());

  auto back = DecompressGzipToTemp(gz);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, gz + ".verify.fbk");
  EXPECT_TRUE(*platform::ReadFile(*back) == data);
}

// Read back as gzip -d would: members written one after another are one file; a cut, a wrong checksum
// or bytes after the end are not what was written, and leave no output behind.
TEST_F(Archives, GzipReadBackTakesMembersAndRefusesDamage) {
  std::string gz = base + "/x.fbk.gz";
  ASSERT_TRUE(CompressGzip(fbk, gz));
  std::string bytes = *platform::ReadFile(gz);
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"whole", bytes, true},
      {"two members", bytes + bytes, true},
      {"cut", bytes.substr(0, bytes.size() / 2), false},
      {"cut in the trailer", bytes.substr(0, bytes.size() - 3), false},
      {"crc", bytes.substr(0, bytes.size() - 8) + std::string("\x01\x02\x03\x04", 4) + bytes.substr(bytes.size() - 4),
       false},
      {"trailing bytes", bytes + "lixo", false},
      {"not gzip", data.substr(0, 1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::WriteFileAtomic(gz, c.content, 0644));
    auto r = DecompressGzipToTemp(gz);
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_TRUE(*platform::ReadFile(*r) == (c.content.size() > bytes.size() ? data + data : data));
      fs::remove(PathOf(*r));
    }
    EXPECT_FALSE(fs::exists(PathOf(gz + ".verify.fbk")));
  }
}

TEST_F(Archives, ZipAESOpensWith7zAndTheRightPasswordOnly) {
  std::string zip = base + "/20260601_023000.fbk.zip";
  ASSERT_TRUE(CompressFile(fbk, zip, ArchiveKind::ArchiveZipAES, "s3nh@ forte"));
  {
    // The central directory as any reader sees it: one entry, the .fbk's name, AES-256 over deflate.
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr) << err;
    EXPECT_EQ(zip_get_num_entries(za, 0), 1);
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    EXPECT_STREQ(st.name, "20260601_023000.fbk");
    EXPECT_EQ(st.encryption_method, ZIP_EM_AES_256);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(st.size, data.size());
    zip_discard(za);
  }
#ifndef _WIN32
  auto list = run({"7z", "l", "-slt", "-ps3nh@ forte", zip});
  ASSERT_EQ(list.exitCode, 0) << list.out;
  EXPECT_NE(list.out.find("Path = 20260601_023000.fbk"), std::string::npos);
  EXPECT_NE(list.out.find("Method = AES-256 Deflate"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Encrypted = +"), std::string::npos);
  size_t entries = 0;
  for (size_t p = 0; (p = list.out.find("\nPath = ", p)) != std::string::npos; ++p) ++entries;
  EXPECT_EQ(entries, 2u);  // the archive itself and its one entry

  auto out = base + "/x7";
  EXPECT_EQ(run({"7z", "x", "-y", "-ps3nh@ forte", "-o" + out, zip}).exitCode, 0);
  EXPECT_TRUE(*platform::ReadFile(out + "/20260601_023000.fbk") == data);
  EXPECT_NE(run({"7z", "t", "-pwrong", zip}).exitCode, 0);
#endif

  auto back = DecompressZipAESToTemp(zip, "s3nh@ forte");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*platform::ReadFile(*back) == data);
  fs::remove(PathOf(*back));
  auto wrong = DecompressZipAESToTemp(zip, "errada");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(fs::exists(PathOf(zip + ".verify.fbk")));
  EXPECT_EQ(DecompressZipAESToTemp(zip, "").error().Text(), "zip protegido por senha");
}

TEST_F(Archives, ZipErrors) {
  std::string zip = base + "/blank.fbk.zip";
  EXPECT_EQ(CompressZipAES(fbk, zip, "  \t").error().Text(),
            "senha do arquivo compactado é obrigatória para ZIP criptografado");
  EXPECT_FALSE(fs::exists(PathOf(zip)));
  EXPECT_EQ(CompressFile(fbk, zip, ArchiveKind::ArchiveNone, "x").error().Text(), "compressão não solicitada");
  // An archive with no entry.
  std::string empty = base + "/empty.zip";
  ASSERT_TRUE(platform::WriteFileAtomic(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'), 0644));
  EXPECT_EQ(DecompressZipAESToTemp(empty, "x").error().Text(), "zip vazio: " + empty);
}

// About one wrong password in 65,536 passes the two-byte check and fails only while reading. The same
// path is taken by damaged data under the right password: it must end in an error and leave nothing.
TEST_F(Archives, DataThatFailsWhileReadingLeavesNoOutput) {
  std::string zip = base + "/w.fbk.zip";
  ASSERT_TRUE(CompressZipAES(fbk, zip, "certa"));
  std::string bytes = *platform::ReadFile(zip);
  for (size_t at : {bytes.size() / 3, bytes.size() / 2}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    ASSERT_TRUE(platform::WriteFileAtomic(zip, damaged, 0644));
    auto r = DecompressZipAESToTemp(zip, "certa");
    ASSERT_FALSE(r) << at;
    EXPECT_FALSE(fs::exists(PathOf(zip + ".verify.fbk"))) << r.error().Text();
  }
}

// ---- gzip on several threads ----

namespace {

// Single-thread zlib level 9, the size the parallel output is held to.
size_t zlibLevel9Size(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

// Text like a database dump: repeated words and numbers, so matches reach across block cuts.
std::string dumpLikeText(size_t n) {
  static const char* words[] = {"CLIENTE", "Padaria", "Estrela", "Recife", "PEDIDO", "entrega", "terças",
                                "Curitiba", "Oficina", "total", "NULL", "Livraria"};
  std::mt19937 rng(11);
  std::string s;
  s.reserve(n + 200);
  for (long id = 1; s.size() < n; ++id) {
    s += std::to_string(id) + ';' + words[rng() % 12] + ' ' + words[rng() % 12] + ';' +
         std::to_string(rng() % 100000) + '.' + std::to_string(rng() % 100) + ";2026-0" +
         std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + '\n';
  }
  s.resize(n);
  return s;
}

constexpr size_t kBlock = 64 * 1024;

}  // namespace

// The cuts between blocks are where a parallel compressor goes wrong: a wrong dictionary, a lost or
// doubled byte, a final-block bit too early. Every size around a cut and every thread count must give
// one member that gzip and zlib both read back byte for byte.
TEST(ParallelGzip, RoundTripAcrossBlockCuts) {
  testenv::TempDir dir;
  std::string all = sampleData(9 * kBlock + 4321);
  // Repeat a stretch from the first block near the end, so matches cross several cuts.
  all.replace(8 * kBlock - 1000, 20000, all.substr(kBlock - 10000, 20000));
  struct Case {
    size_t size;
    unsigned threads;
  } cases[] = {{0, 2},         {1, 2},         {kBlock - 1, 2}, {kBlock, 2}, {kBlock + 1, 2},
               {2 * kBlock, 3}, {all.size(), 1}, {all.size(), 2}, {all.size(), 4}, {all.size(), 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("size {} threads {}", c.size, c.threads));
    std::string data = all.substr(0, c.size);
    std::string src = dir.str() + "/in.fbk", gz = dir.str() + "/in.fbk.gz";
    ASSERT_TRUE(platform::WriteFileAtomic(src, data, 0644));
    auto st = CompressGzipWith(src, gz, {.blockSize = kBlock, .threads = c.threads, .inFlightPerThread = 2});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(gzipAccepts(gz));
    std::string bytes = *platform::ReadFile(gz);
    Inflated z = inflateOneMember(bytes);
    EXPECT_TRUE(z.ok);
    EXPECT_EQ(z.rest, 0u) << "more than one member or trailing bytes";
    EXPECT_TRUE(z.data == data);
    auto back = DecompressGzipToTemp(gz);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*platform::ReadFile(*back) == data);
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x08\0\0\0\0\x02\x03", 10));
    EXPECT_EQ(bytes.substr(10, 7), std::string("in.fbk\0", 7));
  }
}

// Priming each block with the previous 32 KiB keeps the output within 1% of one zlib stream; without
// it, small blocks lose several percent.
TEST(ParallelGzip, SizeWithinOnePercentOfSingleThreadLevel9) {
  testenv::TempDir dir;
  std::string data = dumpLikeText(6 * 1024 * 1024);
  std::string src = dir.str() + "/d.fbk";
  ASSERT_TRUE(platform::WriteFileAtomic(src, data, 0644));
  size_t single = zlibLevel9Size(data);
  ASSERT_LT(single, data.size() / 2);  // compressible indeed
  for (size_t block : {kBlock, GzipOptions{}.blockSize}) {
    std::string gz = dir.str() + "/d.fbk.gz";
    ASSERT_TRUE(CompressGzipWith(src, gz, {.blockSize = block, .threads = 2}));
    auto size = fs::file_size(PathOf(gz));
    EXPECT_LE(static_cast<double>(size), 1.01 * static_cast<double>(single)) << "block " << block;
    EXPECT_TRUE(inflateOneMember(*platform::ReadFile(gz)).data == data);
  }
}

// A read that fails part-way still ends the member (so the bytes read so far are readable) and the
// read error is what the caller gets; a failed write stops the work at once. Neither may hang with
// blocks still queued on the workers.
TEST(ParallelGzip, ReadAndWriteErrorsMidWay) {
  std::string data = sampleData(20 * kBlock);
  struct Case {
    const char* name;
    size_t failReadAt;   // 0: never
    size_t failWriteAt;  // 0: never
  } cases[] = {{"read fails in the 3rd block", 2 * kBlock + 100, 0},
               {"read fails at a cut", 5 * kBlock, 0},
               {"write fails early", 0, 20000},
               {"write fails late", 0, 600000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pos = 0;
    GzipReader read = [&](unsigned char* p, size_t n) -> Result<size_t> {
      if (c.failReadAt && pos >= c.failReadAt) return Fail(Error("read x.fbk: Input/output error"));
      n = std::min({n, data.size() - pos, c.failReadAt ? c.failReadAt - pos : n, size_t{10000}});
      std::memcpy(p, data.data() + pos, n);
      pos += n;
      return n;
    };
    std::string out;
    GzipWriter write = [&](const unsigned char* p, size_t n) -> Status {
      if (c.failWriteAt && out.size() + n > c.failWriteAt) return Fail(Error("write x.fbk.gz: No space left on device"));
      out.append(reinterpret_cast<const char*>(p), n);
      return Ok();
    };
    auto st = WriteGzip(read, write, "x.fbk", {.blockSize = kBlock, .threads = 2});
    ASSERT_FALSE(st);
    if (c.failReadAt) {
      EXPECT_EQ(st.error().Text(), "read x.fbk: Input/output error");
      Inflated z = inflateOneMember(out);
      EXPECT_TRUE(z.ok);
      EXPECT_TRUE(z.data == data.substr(0, c.failReadAt));
    } else {
      EXPECT_EQ(st.error().Text(), "write x.fbk.gz: No space left on device");
      EXPECT_LE(out.size(), c.failWriteAt);
    }
  }
}

// A writer appending to the .fbk in pieces, as gbak does, while the follower compresses behind it.
class Follower : public Archives {
 protected:
  std::string src = base + "/staging/20260601_023000.fbk";
  std::string gz = base + "/staging/20260601_023000.fbk.gz";
  // Writes `data` in pieces with pauses; `between` runs after each piece.
  void writeSlowly(const std::function<void(size_t written)>& between = {}) {
    fs::create_directories(PathOf(base + "/staging"));
    std::ofstream f(PathOf(src), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(f);
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(300 * 1024 + 11, data.size() - at);
      ASSERT_TRUE(f.write(data.data() + at, static_cast<std::streamsize>(n)).flush());
      at += n;
      if (between) between(at);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
};

TEST_F(Follower, KeepsPaceWithAGrowingFileAndEndsWithTheWholeOfIt) {
  GzipFollower f(src, gz);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // it waits for the file to appear
  writeSlowly();
  ASSERT_TRUE(f.Finish());
  EXPECT_TRUE(gzipAccepts(gz));
  EXPECT_TRUE(gzipUnpacked(gz) == data);
  EXPECT_NE(gzipListing(gz).find("20260601_023000.fbk"), std::string::npos);
}

TEST_F(Follower, AFileChangedBehindItOrNeverWrittenIsRefusedAndLeavesNoArchive) {
  {
    // Bytes it has already compressed are rewritten: the archive would not match the file.
    GzipFollower f(src, gz);
    writeSlowly();
    for (int i = 0; i < 1000 && f.BytesRead() < data.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(f.BytesRead(), data.size());
    {
      std::fstream f(PathOf(src), std::ios::binary | std::ios::in | std::ios::out);
      ASSERT_TRUE(f.seekp(100).write("XYZ", 3).flush());
    }
    auto st = f.Finish();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("o arquivo mudou durante a compactação"), std::string::npos)
        << st.error().Text();
    EXPECT_FALSE(fs::exists(PathOf(gz)));
  }
  {
    // The writer ended without ever making the file.
    fs::remove(PathOf(src));
    GzipFollower f(src, gz);
    auto st = f.Finish();
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::IsNotFound(st.error())) << st.error().Text();
    EXPECT_TRUE(st.error().Text().starts_with("open " + src)) << st.error().Text();
    EXPECT_FALSE(fs::exists(PathOf(gz)));
  }
  {
    // The writer failed half-way: stopping removes the archive, and so does dropping the follower.
    GzipFollower a(src, gz);
    GzipFollower* pa = &a;
    writeSlowly([&](size_t written) {
      if (written > 1024 * 1024 && pa) {
        pa->Abort();
        pa = nullptr;
      }
    });
    EXPECT_FALSE(fs::exists(PathOf(gz)));
    { GzipFollower b(src, gz); }
    EXPECT_FALSE(fs::exists(PathOf(gz)));
  }
}
