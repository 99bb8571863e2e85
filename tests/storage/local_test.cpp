/*
 * Checks the folder destination on a real file system, along with the parts around it: bodies and
 * sinks, key-to-path rules, the read-back check, retention and the choice of destination from a
 * profile. A typical case makes a temporary folder, uploads a body into it, then compares the
 * returned hash, the progress reports, the files left on disk and the exact error text. Failures
 * come from bodies that break, a small tmpfs, a file-size limit or a replaced free-space query;
 * time under a rate limit comes from a fake clock. Several cases change state of the whole process
 * (the free-space hook, umask, resource limits, HOME, the working folder, the secrets backend), so
 * cases must not run side by side in one process.
 */
#include "storage/local.h"
#include "storage/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>
#include <sstream>

#include "helpers.h"
#include "secrets/secrets.h"
#include "storage/retention.h"
#include "storage/s3.h"

namespace tarnwell::storage {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Has no deadline and is not cancelled by these tests; the one case about cancelling derives its
// own context from it with WithCancel.
const Context bg = Context::Background();

// The first 8 bytes of the SHA-256 as 16 lowercase hex digits, the form in which Upload returns a
// copy's hash and verifyLocalFile expects it. Computed here with OpenSSL directly, so the expected
// value does not come from the code under test.
std::string sha16(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; i++) {
    // High half of the byte first, then the low one: 0xA7 gives "a7".
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// Replaces the free-space query for one test.
class FakeFreeSpace {
 public:
  // The current query is saved in the initializer list, before the body replaces it; the
  // destructor puts it back even when an ASSERT leaves the test early. An empty optional stands
  // for a volume that cannot be asked.
  explicit FakeFreeSpace(std::optional<uint64_t> bytes) : saved_(freeBytes) {
    freeBytes = [bytes](const std::string&) { return bytes; };
  }
  ~FakeFreeSpace() { freeBytes = saved_; }

 private:
  std::function<std::optional<uint64_t>(const std::string&)> saved_;
};

// A body that yields some bytes, then fails.
class BrokenBody : public Body {
 public:
  // Gives at most 1000 bytes a call, so with a buffer at least that large three reads succeed and
  // the fourth fails. By then the upload has data to write, which makes the failure one in
  // mid-copy and not at the start.
  Result<size_t> Read(std::span<char> buf) override {
    if (sent_ >= 3000) return Fail(Error("disk read error"));
    size_t n = std::min<size_t>(buf.size(), 1000);
    std::fill_n(buf.data(), n, 'x');
    sent_ += n;
    return n;
  }

 private:
  size_t sent_ = 0;
};

// A file written at offsets, as a download fills it.
struct OutFile {
  // Must stay declared before the sink: members are built in declaration order, and the sink is
  // made from this file object.
  platform::File file;
  FileSink sink;
  explicit OutFile(const std::string& path)
      : file(std::move(*platform::File::Open(path, platform::File::Mode::Create, 0600))), sink(file) {}
  void Close() { (void)file.Close(); }
};

// Sets access and modification time alike, to the whole second. The ASSERT returns from this
// helper only; the calling test goes on, marked as failed.
void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// Paths relative to the folder, sorted because directory iteration has no promised order. Folders
// are left out, so an empty result means no files and says nothing of folders that stayed. The
// folder itself must exist, or the iterator throws.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileBody, CountsFromWhereTheFileStands) {
  TempDir d;
  writeFile(d / "f", "0123456789");
  auto f = platform::File::Open(d / "f", platform::File::Mode::Read);
  ASSERT_TRUE(f);
  // From here on offset 0 of the body is byte 3 of the file, and its size is what remains: 10 - 3
  // = 7.
  ASSERT_EQ(*f->Seek(3, platform::File::Whence::Start), 3);
  FileBody b(*f);
  EXPECT_EQ(b.Size(), 7);
  char buf[16];
  // Offset 2 of the body is byte 5 of the file, hence "567".
  EXPECT_EQ(*b.ReadAt(2, std::span<char>(buf, 3)), 3u);
  EXPECT_EQ(std::string(buf, 3), "567");
  // Only "89" lies beyond offset 5 of the body, so a larger buffer gets a short count and no
  // error.
  EXPECT_EQ(*b.ReadAt(5, std::span<char>(buf, 16)), 2u);
  // Still starts at "3": the two positioned reads before it did not move the place where
  // sequential reading goes on.
  EXPECT_EQ(*b.Read(std::span<char>(buf, 16)), 7u);
  EXPECT_EQ(std::string(buf, 7), "3456789");
  // The end of the body is a successful read of 0 bytes, not an error.
  EXPECT_EQ(*b.Read(std::span<char>(buf, 16)), 0u);

  std::istringstream in("abc");
  // A plain stream knows neither its length nor how to read at an offset, and says so for both
  // instead of guessing.
  StreamBody s(in);
  EXPECT_FALSE(s.Size());
  EXPECT_FALSE(s.ReadAt(0, std::span<char>(buf, 1)));
}

TEST(LocalAbsPath, KeysStayInsideTheFolder) {
  TempDir d;
  LocalDestination dest(d.path());
  // Refused keys show the order of the steps: the error quotes the key after backslashes became
  // slashes and leading slashes went, so "/.." is reported as "..". The test for ".." is on the
  // text and not on whole path parts, which is why "a..b/x.fbk" is refused too, although it would
  // stay inside the folder.
  struct Case {
    std::string key;
    std::string want;  // the path below the base, or the error text
    bool ok;
  } cases[] = {
      {"/a\\b.fbk", "a/b.fbk", true},
      {"  c/d.fbk ", "c/d.fbk", true},
      {"x//y/./z.fbk", "x/y/z.fbk", true},
      {"//etc/passwd", "etc/passwd", true},  // an absolute-looking key still lands inside
      {"\\\\server\\share\\f.fbk", "server/share/f.fbk", true},
      {"", "chave vazia", false},
      {"   ", "chave vazia", false},
      {"/", "chave vazia", false},
      {"../escape.fbk", "chave inválida: ../escape.fbk", false},
      {"a/../../escape.fbk", "chave inválida: a/../../escape.fbk", false},
      {"..\\..\\escape.fbk", "chave inválida: ../../escape.fbk", false},
      {"a..b/x.fbk", "chave inválida: a..b/x.fbk", false},
      {"/..", "chave inválida: ..", false},
  };
  for (const auto& c : cases) {
    auto p = dest.absPath(c.key);
    if (c.ok) {
      ASSERT_TRUE(p) << c.key << ": " << p.error().Text();
      EXPECT_EQ(*p, d.path() + "/" + c.want) << c.key;
    } else {
      ASSERT_FALSE(p) << c.key << " gave " << *p;
      EXPECT_EQ(p.error().Text(), c.want) << c.key;
    }
  }
}

TEST(LocalUpload, StoresHashesAndReportsProgress) {
  TempDir d;
  LocalDestination dest(d.path());
  std::string data = testing::randomBytes(3 << 20, 7);  // several copy buffers
  StringBody body(data);
  std::vector<int> progress;
  auto sum = dest.Upload(bg, "/a\\b.fbk", body, int64_t(data.size()), [&](int p) { progress.push_back(p); });
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(*sum, sha16(data));
  // The data is 3 MiB, so reports at 33, 66 and 99 fit steps of 1 MiB. The last step would come to
  // 100 by bytes alone and is held at 99 until the copy has its final name.
  EXPECT_EQ(progress, (std::vector<int>{0, 33, 66, 99, 100}))
      << "by the bytes written, 100 once it is in place";
  EXPECT_EQ(readFile(d / "a/b.fbk"), data);
  // The ".partial" name used while writing is gone as well; the finished copy is the only file.
  EXPECT_EQ(filesUnder(d.path()), std::vector<std::string>{"a/b.fbk"});

  auto list = dest.ListByPrefix(bg, "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).key, "a/b.fbk");
  EXPECT_EQ(list->at(0).size, int64_t(data.size()));
  // A UTC time to the second, such as "2026-01-01T00:00:00Z", has exactly 20 characters.
  EXPECT_EQ(list->at(0).last_modified.size(), 20u);
  EXPECT_TRUE(list->at(0).last_modified.ends_with("Z"));

  auto head = dest.Head(bg, "a/b.fbk");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, int64_t(data.size()));
  // A folder keeps no hash beside the file, so Head leaves the field empty. Callers must take that
  // as "not known" and not as a mismatch.
  EXPECT_EQ(head->checksum, "");

  // A second upload to the key replaces the first.
  StringBody again("short");
  ASSERT_TRUE(dest.Upload(bg, "a/b.fbk", again, 5, nullptr));
  EXPECT_EQ(readFile(d / "a/b.fbk"), "short");
}

// A copy of a database is its owner's alone, whatever the umask: the file 0600, the folders made for it
// 0700; folders that were there keep their modes. A name planted where the ".partial" goes (a link to
// another file) is never written through.
TEST(LocalUpload, CopiesArePrivateAndNothingIsWrittenThroughALink) {
  TempDir d;
  // Under this mask a file or folder made with the usual modes would come out as 0644 or 0755. The
  // 0600 and 0700 expected below therefore have to come from the destination itself.
  const mode_t saved = ::umask(022);
  fs::create_directories(d / "cliente");
  ::chmod((d / "cliente").c_str(), 0755);
  config::CloudProfile profile{.provider = "local", .base_path = d.path()};
  auto dest = NewLocalFromProfile(&profile);
  ASSERT_TRUE(dest) << dest.error().Text();
  StringBody body("conteudo");
  ASSERT_TRUE((*dest)->Upload(bg, "cliente/2026/12/copia.fbk.gz", body, 8, nullptr));
  // Uses lstat, so a symbolic link left in place of a copy would show its own mode and not that of
  // the file it points to. The mask drops the file type and keeps the permission and special bits.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(d / "cliente/2026/12/copia.fbk.gz"), 0600u);
  EXPECT_EQ(mode(d / "cliente/2026"), 0700u);
  EXPECT_EQ(mode(d / "cliente/2026/12"), 0700u);
  EXPECT_EQ(mode(d / "cliente"), 0755u) << "a folder that was there keeps its mode";

  // A destination folder made for the profile is private too.
  config::CloudProfile freshProfile{.provider = "local", .base_path = d / "nova/pasta"};
  auto fresh = NewLocalFromProfile(&freshProfile);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  // Both levels were missing, and the parent created on the way must be as private as the last
  // folder.
  EXPECT_EQ(mode(d / "nova"), 0700u);
  EXPECT_EQ(mode(d / "nova/pasta"), 0700u);

  // Someone else's file, linked where the next copy's ".partial" goes.
  writeFile(d / "alheio.txt", "de outra pessoa");
  ::chmod((d / "alheio.txt").c_str(), 0644);
  fs::create_symlink(d / "alheio.txt", d / "cliente/2026/12/outra.fbk.gz.partial");
  StringBody second("segunda copia");
  // The upload has to succeed and not merely refuse the link. Had the link been followed,
  // alheio.txt would now hold "segunda copia"; had it been renamed into place, the mode check on
  // the new copy would see a link.
  ASSERT_TRUE((*dest)->Upload(bg, "cliente/2026/12/outra.fbk.gz", second, 13, nullptr));
  EXPECT_EQ(readFile(d / "alheio.txt"), "de outra pessoa");
  EXPECT_EQ(mode(d / "alheio.txt"), 0644u);
  EXPECT_EQ(readFile(d / "cliente/2026/12/outra.fbk.gz"), "segunda copia");
  EXPECT_EQ(mode(d / "cliente/2026/12/outra.fbk.gz"), 0600u);
  ::umask(saved);
}

// The gate is asked once, with the whole copy in its ".partial" and nothing new under the key; a refusal
// leaves nothing of the new copy, keeps the one already there, and is what Upload returns.
TEST(LocalUpload, ACommitGateDecidesWhetherTheCopyAppears) {
  TempDir d;
  LocalDestination dest(d.path());
  // The order matters: the allowed case stores the copy that the refused case must then leave
  // untouched.
  struct Case {
    const char* name;
    std::string data;
    bool allow;
  } cases[] = {{"allowed", testing::randomBytes(3 << 20, 11), true},
               {"refused", testing::randomBytes(2 << 20, 12), false}};
  // Content the key should hold at present, empty until the first copy is accepted. It tells the
  // gate whether a file is due under the final name, and it is updated only after an accepted
  // upload.
  std::string kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringBody body(c.data);
    int asked = 0;
    std::vector<int> progress;
    auto sum = dest.Upload(
        bg, "job/x.fbk", body, int64_t(c.data.size()), [&](int p) { progress.push_back(p); },
        [&]() -> Status {
          ++asked;
          // Reads the file through its path while the upload is still under way, so the whole copy
          // must have reached the file by the time the gate is asked, not sit in a buffer.
          EXPECT_EQ(readFile(d / "job/x.fbk.partial"), c.data);
          EXPECT_EQ(fs::exists(d / "job/x.fbk"), !kept.empty());
          if (!c.allow) return Fail(Error("teste de restauração falhou"));
          return Ok();
        });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(filesUnder(d.path()), std::vector<std::string>{"job/x.fbk"});
    if (c.allow) {
      ASSERT_TRUE(sum) << sum.error().Text();
      EXPECT_EQ(*sum, sha16(c.data));
      EXPECT_EQ(progress, (std::vector<int>{0, 33, 66, 99, 100}))
          << "by the bytes written, 100 once it is in place";
      kept = c.data;
    } else {
      ASSERT_FALSE(sum);
      EXPECT_EQ(sum.error().Text(), "teste de restauração falhou");
      // 2 MiB in steps of 1 MiB gives 50 and then a full count, held at 99 because the copy never
      // gets its name.
      EXPECT_EQ(progress, (std::vector<int>{0, 50, 99})) << "every byte written, but never 100";
    }
    EXPECT_EQ(readFile(d / "job/x.fbk"), kept);
  }
}

TEST(LocalUpload, FromAnOpenFileAndFromAStream) {
  TempDir d;
  LocalDestination dest(d.path());
  std::string data = testing::randomBytes(100000, 3);
  writeFile(d / "src/in.fbk", data);
  auto f = platform::File::Open(d / "src/in.fbk", platform::File::Mode::Read);
  ASSERT_TRUE(f);
  FileBody fb(*f);
  auto a = dest.Upload(bg, "out/a.fbk", fb, int64_t(data.size()), nullptr);
  (void)f->Close();
  ASSERT_TRUE(a) << a.error().Text();
  std::istringstream in(data);
  StreamBody sb(in);
  // A size of 0 means that the length is not known, so the upload reads until the stream ends and
  // has no announced size to compare with.
  auto b = dest.Upload(bg, "out/b.fbk", sb, 0, nullptr);
  ASSERT_TRUE(b) << b.error().Text();
  // The hash depends on the bytes alone, not on the kind of body or on whether a size was
  // announced.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(readFile(d / "out/b.fbk"), data);
}

TEST(LocalUpload, FreeSpaceCheck) {
  // The limit is inclusive: exactly 100 free bytes are enough for a copy of 100. No free bytes at
  // all still pass when the size is 0, since there is nothing to compare.
  struct Case {
    std::optional<uint64_t> free;
    int64_t size;
    std::string err;  // empty: passes
  } cases[] = {
      {100, 100, ""},
      {99, 100, "espaço insuficiente no destino: precisa de 100 bytes e há 99 livres"},
      {0, 0, ""},               // size unknown: no check
      {std::nullopt, 100, ""},  // the volume cannot be asked: no check
  };
  for (const auto& c : cases) {
    TempDir d;
    LocalDestination dest(d.path());
    // Made anew in each round, so the real query is back before the next case installs its own
    // value.
    FakeFreeSpace fake(c.free);
    std::string data(size_t(c.size), 'z');
    StringBody body(data);
    bool called = false;
    auto r = dest.Upload(bg, "k/x.fbk", body, c.size, [&](int) { called = true; });
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_FALSE(called) << "no progress before the space check";
      EXPECT_TRUE(filesUnder(d.path()).empty());
    }
  }
}

TEST(LocalUpload, FailuresLeaveNeitherPartialNorTarget) {
  // An announced size of 10 must match in both directions: 3 bytes are too few and 12 too many,
  // and the long body is read to its end so that the error can give the true count. The broken
  // body announces nothing, so its own error is the one that comes back, unchanged.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Body>()> body;
    int64_t size;
    std::string err;
  } cases[] = {
      {"short body", [] { return std::make_unique<StringBody>("abc"); }, 10,
       "tamanho inesperado: escrito 3, esperado 10"},
      {"long body", [] { return std::make_unique<StringBody>("abcdefghijkl"); }, 10,
       "tamanho inesperado: escrito 12, esperado 10"},
      {"read error", [] { return std::make_unique<BrokenBody>(); }, 0, "disk read error"},
  };
  for (const auto& c : cases) {
    TempDir d;
    LocalDestination dest(d.path());
    auto body = c.body();
    auto r = dest.Upload(bg, "k/x.fbk", *body, c.size, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
    EXPECT_TRUE(filesUnder(d.path()).empty()) << c.name;
  }
}

// A real full disk: a 1 MiB tmpfs. Needs the right to mount (root here); without it, the file-size limit
// below stands in for the failing write.
TEST(LocalUpload, FullDisk) {
  TempDir d;
  std::string mnt = d / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); see WriteFailsPartWay";
  }
  // Declared after the temporary folder and so destroyed before it: the mount is gone by the time
  // the folder is removed. MNT_DETACH detaches it even if something in it is still in use.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  LocalDestination dest(mnt);
  std::string data = testing::randomBytes(2 << 20, 11);

  // The announced 2 MiB are more than the whole volume, so the copy is refused before any of it is
  // written. Only the start of the message is compared, because the free figure depends on what
  // the tmpfs uses for itself.
  StringBody announced(data);
  auto r = dest.Upload(bg, "job/x.fbk", announced, int64_t(data.size()), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("espaço insuficiente no destino: precisa de 2097152 bytes e há "))
      << r.error().Text();

  // Size unknown: the check is skipped and the write itself fails part way.
  StringBody unknown(data);
  r = dest.Upload(bg, "job/x.fbk", unknown, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no space left on device"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(filesUnder(mnt).empty());

  // What fits still goes in.
  StringBody small(data.substr(0, 100000));
  // This also shows that the failed copy gave its space back: with its partial file still there,
  // the volume would be full and 100000 bytes would not fit.
  EXPECT_TRUE(dest.Upload(bg, "job/y.fbk", small, 100000, nullptr));
}

TEST(LocalUpload, WriteFailsPartWay) {
  TempDir d;
  LocalDestination dest(d.path());
  std::string data = testing::randomBytes(3 << 20, 5);
  StringBody body(data);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Ignored before the limit is set, because the default action of SIGXFSZ ends the process. With
  // the signal ignored, the write fails with EFBIG, which the upload can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit goes down; the hard limit stays, so the process can raise the soft one
  // again without special rights.
  lim.rlim_cur = 1 << 20;  // files of this process stop growing at 1 MiB
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto r = dest.Upload(bg, "job/x.fbk", body, 0, nullptr);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are both restored before the first assertion, so a failure cannot leave the
  // rest of the run with small files.
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("file too large"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(filesUnder(d.path()).empty());
}

TEST(VerifyLocalFile, ReadsBackSizeAndHash) {
  TempDir d;
  writeFile(d / "f", "hello");
  std::string good = sha16("hello");
  // The cases follow the order of the checks: the file exists, then its size, then its hash. A
  // wrong size is reported as such even with the right hash. "hellO" has the same length as
  // "hello", so only the hash can tell them apart, and a hash cut to 15 digits counts as
  // different, not as a matching prefix.
  struct Case {
    std::string path;
    int64_t size;
    std::string sum;
    std::string err;  // a prefix
  } cases[] = {
      {d / "f", 5, good, ""},
      {d / "missing", 5, good, "arquivo não encontrado no destino depois de salvar: stat "},
      {d / "f", 6, good, "arquivo no destino com 5 bytes, esperado 6"},
      {d / "f", 5, sha16("hellO"), "conteúdo no destino difere do arquivo enviado"},
      {d / "f", 5, good.substr(0, 15), "conteúdo no destino difere do arquivo enviado"},
  };
  for (const auto& c : cases) {
    auto st = verifyLocalFile(c.path, c.size, c.sum);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_TRUE(st.error().Text().starts_with(c.err)) << st.error().Text();
    }
  }
}

TEST(LocalDestination, HeadDeleteAndListErrors) {
  TempDir d;
  LocalDestination dest(d.path());
  auto h = dest.Head(bg, "nope.fbk");
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().Text().find("no such file or directory"), std::string::npos);
  // Deleting what is not there succeeds, so a deletion can be repeated. A key that leads outside
  // the folder still fails, whether or not anything is there.
  EXPECT_TRUE(dest.Delete(bg, "nope.fbk"));
  EXPECT_EQ(dest.Delete(bg, "../x").error().Text(), "chave inválida: ../x");

  // Building the object directly does not create the folder, unlike NewLocalFromProfile. Listing a
  // missing folder is an error and not an empty list, which a caller would read as "no copies".
  LocalDestination gone(d / "not-there");
  EXPECT_FALSE(gone.ListByPrefix(bg, ""));
}

TEST(LocalDestination, ListFiltersByTextAndWalksInOrder) {
  TempDir d;
  LocalDestination dest(d.path());
  for (auto f : {"b/2.fbk", "a/1.fbk", "a/sub/3.fbk", "ab.fbk", "a/1.fbk.partial", "c.txt"})
    writeFile(d / f, "x");
  auto all = dest.ListByPrefix(bg, "");
  ASSERT_TRUE(all);
  // Deliberately not sorted: the order of the listing itself is under test. By bytes "/" comes
  // before "b", so what is in folder a precedes ab.fbk. Partial files are listed too; leaving them
  // alone is up to the caller.
  std::vector<std::string> keys;
  for (auto& o : *all) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1.fbk", "a/1.fbk.partial", "a/sub/3.fbk", "ab.fbk", "b/2.fbk",
                                            "c.txt"}));
  auto a = dest.ListByPrefix(bg, "/a");  // text, not a folder name: ab.fbk matches too
  ASSERT_TRUE(a);
  keys.clear();
  for (auto& o : *a) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1.fbk", "a/1.fbk.partial", "a/sub/3.fbk", "ab.fbk"}));
}

TEST(Retention, ExpiredChoosesOnlyOlderCopiesOfTheSeries) {
  auto series = pathlayout::RenderSeries("b/{job_name}_{timestamp}.fbk", {.job_name = "j"});
  ASSERT_TRUE(series);
  std::vector<ObjectInfo> listed = {
      {"b/j_20260101_000000.fbk", 1, "2026-01-01T00:00:00Z"}, {"b/j_20260102_000000.fbk", 1, "2026-01-02T00:00:00Z"},
      {"b/j_20260103_000000.fbk", 1, "2026-01-03T00:00:00Z"}, {"b/k_20250101_000000.fbk", 1, "2025-01-01T00:00:00Z"},
      {"b/notes.txt", 1, "2000-01-01T00:00:00Z"},
      // Ties on the time go by key; a copy without a time is the oldest.
      {"b/j_20260103_000001.fbk", 1, "2026-01-03T00:00:00Z"}, {"b/j_20990101_000000.fbk", 1, ""}};
  auto keys = [](const std::vector<ObjectInfo>& l) {
    std::vector<std::string> out;
    for (const auto& o : l) out.push_back(o.key);
    return out;
  };
  // Newest first, the series reads 20260103_000001, 20260103_000000, 20260102, 20260101, then
  // 20990101, which has no time. Keeping 2 expires the last three. Five copies with 5 to keep
  // expire nothing, and 0 or less turns retention off instead of deleting everything. A copy just
  // saved takes one of the places to keep, so with 1 to keep all the others expire, even newer
  // ones.
  struct Case {
    int keep;
    std::string justSaved;
    std::vector<std::string> want;  // newest of the expired first
  } cases[] = {
      {2, "", {"b/j_20260102_000000.fbk", "b/j_20260101_000000.fbk", "b/j_20990101_000000.fbk"}},
      {5, "", {}},
      {0, "", {}},
      {-1, "", {}},
      // The copy just saved is kept whatever its time says.
      {1,
       "b/j_20260101_000000.fbk",
       {"b/j_20260103_000001.fbk", "b/j_20260103_000000.fbk", "b/j_20260102_000000.fbk", "b/j_20990101_000000.fbk"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(Expired(listed, *series, c.keep, c.justSaved)), c.want) << c.keep << " " << c.justSaved;
  }
}

// Keys as a job renders them at a given number of days and minutes before now.
std::string keyAt(const std::string& tmpl, const std::string& job, int daysAgo, int minutesAgo = 0) {
  // Days are counted as 24 hours and the key is rendered in UTC, so a change to or from summer
  // time cannot move a copy into another day folder.
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo) - std::chrono::minutes(minutesAgo);
  return *pathlayout::Render(tmpl, {.prefix = "bk", .customer = "acme", .database = "db", .job_name = job,
                                    .hostname = "h", .time = t, .zone = cctz::utc_time_zone()});
}

TEST(LocalRetention, EachJobKeepsItsOwnNewestAndNothingElseGoes) {
  const std::string flat = "{prefix}/{job_name}_{timestamp}.fbk";
  const std::string daily = "";  // the default: a folder per day
  TempDir d;
  LocalDestination dest(d.path());
  time_t now = ::time(nullptr);
  auto save = [&](const std::string& key, int minutesAgo) {
    writeFile(d / key, key);
    // Has to follow the write, which would set the time back to now. Retention on a folder goes by
    // this time, so it must agree with the one in the key.
    setMtime(d / key, now - minutesAgo * 60);
  };
  std::vector<std::string> a, b, days;
  // Counts down so that each list runs from oldest to newest: index 4 is the newest copy, and
  // back() is the one passed as just saved.
  for (int i = 4; i >= 0; --i) {
    a.push_back(keyAt(flat, "a", 0, i * 10));
    save(a.back(), i * 10);
    // Newer than every copy: were manifests counted, they would be what is kept.
    save(ManifestKey(a.back()), 0);
    b.push_back(keyAt(flat, "b", 0, i * 10 + 5));
    save(b.back(), i * 10 + 5);
    days.push_back(keyAt(daily, "a", i));
    save(days.back(), i * 24 * 60);
  }
  save("bk/LEIA-ME.txt", 999);
  save("bk/a_notes.fbk", 999);
  save("bk/acme/db/2020/01/01/a_000000.fbk.partial", 999);

  auto seriesOf = [](const std::string& tmpl, const std::string& job) {
    return *pathlayout::RenderSeries(tmpl, {.prefix = "bk", .customer = "acme", .database = "db", .job_name = job,
                                            .hostname = "h"});
  };
  auto gone = ApplyRetention(bg, dest, seriesOf(flat, "a"), 1, a.back());
  ASSERT_TRUE(gone) << gone.error().Text();
  // Five copies with one to keep make four deletions; the manifests removed along with them are
  // not counted.
  EXPECT_EQ(gone->size(), 4u);
  ASSERT_TRUE(ApplyRetention(bg, dest, seriesOf(flat, "b"), 2, b.back()));
  ASSERT_TRUE(ApplyRetention(bg, dest, seriesOf(daily, "a"), 3, days.back()));

  // A copy's manifest went with it; the kept copy keeps its own.
  std::vector<std::string> want = {a[4], ManifestKey(a[4]), b[3], b[4], days[2], days[3], days[4], "bk/LEIA-ME.txt",
                                   "bk/a_notes.fbk", "bk/acme/db/2020/01/01/a_000000.fbk.partial"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filesUnder(d.path()), want);
  // The emptied day folders went with their last copy.
  EXPECT_FALSE(fs::exists(d / fs::path(days[0]).parent_path().string()));
  // This day folder still holds a file that retention does not own, so it is not empty and must
  // stay.
  EXPECT_TRUE(fs::exists(d / "bk/acme/db/2020/01/01"));
}

TEST(LocalDestination, TestLeavesNothingBehind) {
  TempDir d;
  LocalDestination dest(d.path());
  ASSERT_TRUE(dest.Test(bg));
  EXPECT_FALSE(fs::exists(d / ".probe"));
  // Stricter than the line before: whatever name the test file had, nothing of it may remain.
  EXPECT_TRUE(fs::is_empty(d.path()));

  // A folder we may not write into fails the test with the upload's error.
  fs::create_directory(d / ".probe");
  fs::permissions(d / ".probe", fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes into the folder whatever its permission bits say, so the failure can be provoked
  // only as another user.
  if (::geteuid() != 0) {
    auto st = dest.Test(bg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("gravar na pasta: ")) << st.error().Text();
  }
}

TEST(NewLocalFromProfile, BasePathRules) {
  TempDir d;
  std::string oldHome = testing::env("HOME");
  ::setenv("HOME", d.path().c_str(), 1);
  std::string cwd = fs::current_path();
  // Gives the relative cases a known base. The old folder is restored at the end, before the
  // temporary one is removed.
  fs::current_path(d.path());
  // Only "~" alone or followed by a slash or backslash is the home folder; "~other" is an ordinary
  // relative name and not another user's home. Blanks around the path are trimmed first, so a base
  // of blanks counts as missing.
  struct Case {
    std::string base;
    std::string want;  // absolute path, or the error text
    bool ok;
  } cases[] = {
      {"", "base_path é obrigatório para destino local", false},
      {" \t", "base_path é obrigatório para destino local", false},
      {"~", d.path(), true},
      {"~/backups", d / "backups", true},
      {"~\\win", d / "win", true},
      {"~other", d / "~other", true},  // kept, then made absolute
      {"rel/dir", d / "rel/dir", true},
      {" " + d / "abs" + " ", d / "abs", true},
  };
  for (const auto& c : cases) {
    config::CloudProfile p;
    p.provider = "local";
    p.base_path = c.base;
    auto dest = NewLocalFromProfile(&p);
    if (c.ok) {
      ASSERT_TRUE(dest) << c.base << ": " << dest.error().Text();
      EXPECT_EQ((*dest)->BasePath(), c.want) << c.base;
      EXPECT_TRUE(fs::is_directory(c.want)) << c.base;
    } else {
      ASSERT_FALSE(dest) << c.base;
      EXPECT_EQ(dest.error().Text(), c.want);
    }
  }
  // A plain file where a parent folder is needed blocks the creation for root as well, so this
  // case does not depend on who runs it.
  writeFile(d / "file", "x");
  config::CloudProfile p;
  p.base_path = d / "file/sub";
  auto blocked = NewLocalFromProfile(&p);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("criar pasta destino: ")) << blocked.error().Text();
  EXPECT_EQ(NewLocalFromProfile(nullptr).error().Text(), "perfil de destino nulo");
  fs::current_path(cwd);
  ::setenv("HOME", oldHome.c_str(), 1);
}

TEST(NewFromProfile, ChoosesByProvider) {
  TempDir d;
  // Replaces the secrets backend for the process with one in memory, so that no real keyring is
  // read or written.
  secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
  ASSERT_TRUE(secrets::Set("cloud/b/access_key", "AK"));
  ASSERT_TRUE(secrets::Set("cloud/b/secret_key", "SK"));
  EXPECT_EQ(NewFromProfile(bg, nullptr, SystemClock()).error().Text(), "perfil de destino nulo");

  config::CloudProfile local;
  // The provider name is compared without surrounding blanks and without regard to case.
  local.provider = " LOCAL ";
  local.base_path = d / "dest";
  auto l = NewFromProfile(bg, &local, SystemClock());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_NE(dynamic_cast<LocalDestination*>(l->get()), nullptr);

  // An empty provider counts as S3 too. The prefix loses its slashes at both ends, and without a
  // region the client takes us-east-1.
  for (std::string provider : {"", "s3", "r2", "minio", "aws"}) {
    config::CloudProfile s3;
    s3.provider = provider;
    s3.bucket = "b";
    s3.prefix = "/backups/";
    s3.access_key_ref = "cloud/b/access_key";
    s3.secret_ref = "cloud/b/secret_key";
    auto r = NewFromProfile(bg, &s3, SystemClock());
    ASSERT_TRUE(r) << provider << ": " << r.error().Text();
    auto* dest = dynamic_cast<S3Destination*>(r->get());
    ASSERT_NE(dest, nullptr) << provider;
    EXPECT_EQ(dest->Prefix(), "backups");
    EXPECT_EQ(dest->Client().Region(), "us-east-1");
  }

  // The access key is looked up before the secret key, and the start of the message says which of
  // the two failed.
  config::CloudProfile missing;
  missing.provider = "s3";
  missing.access_key_ref = "cloud/x/access_key";
  missing.secret_ref = "cloud/b/secret_key";
  EXPECT_EQ(NewFromProfile(bg, &missing, SystemClock()).error().Text(),
            "access key: keyring get \"cloud/x/access_key\": secret not found in keyring");
  missing.access_key_ref = "cloud/b/access_key";
  missing.secret_ref = "cloud/x/secret_key";
  EXPECT_EQ(NewFromProfile(bg, &missing, SystemClock()).error().Text(),
            "secret key: keyring get \"cloud/x/secret_key\": secret not found in keyring");
  missing.secret_ref = "cloud/b/secret_key";
  missing.endpoint = "minio.local:9000";
  // Both references resolve by now, so this refusal is not about a secret.
  EXPECT_FALSE(NewFromProfile(bg, &missing, SystemClock()));
}

// A folder behind a slow line (a share over a VPN) under its profile's limits: the copy and the read
// back are whole and took exactly the time the rate implies beyond the first burst, by a fake clock.
TEST(LocalDestination, KeepsToTheProfilesRates) {
  TempDir d;
  config::CloudProfile p;
  p.provider = "local";
  p.base_path = d / "dest";
  p.max_upload_kbps = 1024;
  p.max_download_kbps = 512;
  // Waits of the rate limit move this clock instead of passing in real time, so the seconds
  // measured are the waits alone.
  auto clock = std::make_shared<FakeClock>(SysTime{});
  auto dest = NewFromProfile(bg, &p, clock);
  ASSERT_TRUE(dest) << dest.error().Text();
  const std::string data = testing::randomBytes(5 << 20, 11);
  auto seconds = [&](MonoTime since) { return std::chrono::duration<double>(clock->Mono() - since).count(); };
  // Each wait is rounded up to the nanosecond; a few thousand pieces at most.
  const double slack = 1e-5;

  StringBody body(data);
  std::vector<int> progress;
  auto start = clock->Mono();
  auto sum =
      (*dest)->Upload(bg, "c/x.fbk", body, int64_t(data.size()), [&](int pct) { progress.push_back(pct); });
  ASSERT_TRUE(sum) << sum.error().Text();
  const double up = 1024.0 * 1024;
  // The rate is in KiB per second, and a quarter of a second's worth passes without waiting. For 5
  // MiB at 1 MiB/s that is (5 - 0.25) / 1 = 4.75 seconds.
  EXPECT_NEAR(seconds(start), (double(data.size()) - up / 4) / up, slack);
  EXPECT_EQ(readFile(d / "dest/c/x.fbk"), data);
  EXPECT_GT(progress.size(), 10u) << "a piece at a time under a limit";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);

  OutFile out(d / "out.bin");
  start = clock->Mono();
  auto n = (*dest)->Download(bg, "c/x.fbk", out.sink, nullptr);
  ASSERT_TRUE(n) << n.error().Text();
  const double down = 512.0 * 1024;
  // Downloads have a limit and a first burst of their own: 5 MiB at 512 KiB/s is 10 seconds, less
  // 0.25 for the burst, so 9.75.
  EXPECT_NEAR(seconds(start), (double(data.size()) - down / 4) / down, slack);
  out.Close();
  EXPECT_EQ(readFile(d / "out.bin"), data);

  // Without limits the same destination never waits.
  p.max_upload_kbps = p.max_download_kbps = 0;
  auto free = NewFromProfile(bg, &p, clock);
  ASSERT_TRUE(free);
  StringBody again(data);
  start = clock->Mono();
  ASSERT_TRUE((*free)->Upload(bg, "c/y.fbk", again, int64_t(data.size()), nullptr));
  // Exact equality and no slack: a limit of 0 means none, so not a single wait may have moved the
  // clock.
  EXPECT_EQ(clock->Mono(), start);
}

// The first wait of the limit cancels the copy's context, then waits on it for real: the cancel must end
// the wait at once (else the test would sit for an hour), and the copy leaves nothing behind.
class CancelOnSleep final : public FakeClock {
 public:
  explicit CancelOnSleep(Context ctx) : FakeClock(SysTime{}), ctx_(std::move(ctx)) {}
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    // Works on a copy of the test's context, so cancelling the copy must also cancel the one the
    // upload was given.
    ctx_.Cancel();
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }

 private:
  Context ctx_;
};

TEST(LocalDestination, ACancelIsNotHeldUpByTheLimit) {
  TempDir d;
  config::CloudProfile p;
  p.provider = "local";
  p.base_path = d / "dest";
  // At 1 KiB/s the 3 MiB below would take about 3072 seconds, so a wait that ignored the cancel
  // could not go unnoticed.
  p.max_upload_kbps = 1;
  Context ctx = bg.WithCancel();
  auto dest = NewFromProfile(bg, &p, std::make_shared<CancelOnSleep>(ctx));
  ASSERT_TRUE(dest) << dest.error().Text();
  std::string data = testing::randomBytes(3 << 20, 5);
  StringBody body(data);
  auto sum = (*dest)->Upload(ctx, "c/x.fbk", body, int64_t(data.size()), nullptr);
  ASSERT_FALSE(sum);
  // The caller must be able to tell a cancel from a failed copy, so the error has to keep its kind
  // and not come back as a write error.
  EXPECT_TRUE(IsCancelled(sum.error())) << sum.error().Text();
  EXPECT_EQ(filesUnder(d / "dest"), std::vector<std::string>{}) << "neither the .partial nor the copy";
}

TEST(UsesAmbientAWS, BothReferencesNameTheCLISession) {
  // Both references must carry the exact name, apart from case and surrounding blanks. One alone
  // is not enough, since the pair would then mix two sources, and an underscore in place of the
  // hyphen is another name.
  struct Case {
    std::string ak, sk;
    bool want;
  } cases[] = {
      {"aws-default", "aws-default", true},         {" AWS-Default ", " aws-DEFAULT ", true},
      {"aws-default", "cloud/x/secret_key", false}, {"", "aws-default", false},
      {"aws_default", "aws_default", false},
  };
  for (const auto& c : cases) {
    config::CloudProfile p;
    p.access_key_ref = c.ak;
    p.secret_ref = c.sk;
    EXPECT_EQ(UsesAmbientAWS(&p), c.want) << c.ak << " / " << c.sk;
  }
  EXPECT_FALSE(UsesAmbientAWS(nullptr));
}

}  // namespace
}  // namespace tarnwell::storage
