#include "backup/archive.h"

#include "backup/gzip_parallel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "base/strings.h"
#include "secrets/secrets.h"

namespace tarnwell::backup {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBufSize = 1 << 20;

// A file descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Status close() {
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0) return Fail(ErrnoError(errno).Wrap("close"));
    return Ok();
  }
};

Result<int> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", path));
  return fd;
}

Result<int> createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", path));
  return fd;
}

Status makeParent(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return Ok();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Fail(Error(ec.message()).Wrapf("mkdir {}", parent.string()));
  fs::permissions(parent, fs::perms(0755), fs::perm_options::replace, ec);
  return Ok();
}

Status writeAll(int fd, const unsigned char* p, size_t n, const std::string& path) {
  if (auto st = WriteAll(fd, {reinterpret_cast<const char*>(p), n}); !st) return Fail(st.error().Wrapf("write {}", path));
  return Ok();
}

Result<size_t> readSome(int fd, unsigned char* p, size_t n, const std::string& path) {
  while (true) {
    ssize_t r = ::read(fd, p, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(ErrnoError(errno).Wrapf("read {}", path));
  }
}

std::string zipError(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

}  // namespace

std::string ArchiveExt(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::ArchiveGzip:
      return ".fbk.gz";
    case ArchiveKind::ArchiveZipAES:
      return ".fbk.zip";
    default:
      return ".fbk";
  }
}

std::string ApplyArchiveExt(const std::string& key, ArchiveKind kind) {
  if (kind == ArchiveKind::ArchiveNone) return key;
  std::string ext = ArchiveExt(kind);
  std::string low = ToLowerASCII(key);
  if (EndsWith(low, ".fbk")) return key.substr(0, key.size() - 4) + ext;
  if (EndsWith(low, ".fbk.gz") || EndsWith(low, ".fbk.zip")) return key;
  return key + ext;
}

Result<std::string> ArchivePassword(const config::BackupJob* job) {
  if (!job || job->archive_password_ref.empty()) return std::string();
  return secrets::Get(job->archive_password_ref);
}

Status CompressFile(const std::string& src, const std::string& dst, ArchiveKind kind, const std::string& password) {
  switch (kind) {
    case ArchiveKind::ArchiveGzip:
      return CompressGzip(src, dst);
    case ArchiveKind::ArchiveZipAES:
      return CompressZipAES(src, dst, password);
    default:
      return Fail(Error("compressão não solicitada"));
  }
}

Status CompressGzip(const std::string& src, const std::string& dst) { return CompressGzipWith(src, dst, {}); }

Status CompressGzipWith(const std::string& src, const std::string& dst, const GzipOptions& opt) {
  auto in = openRead(src);
  if (!in) return Fail(in.error());
  Fd inFd{*in};
  if (auto st = makeParent(dst); !st) return st;
  auto out = createFile(dst);
  if (!out) return Fail(out.error());
  Fd outFd{*out};
  ::posix_fadvise(inFd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  auto read = [&](unsigned char* p, size_t n) { return readSome(inFd.fd, p, n, src); };
  auto write = [&](const unsigned char* p, size_t n) { return writeAll(outFd.fd, p, n, dst); };
  if (auto st = WriteGzip(read, write, fs::path(src).filename().string(), opt); !st) return st;
  return outFd.close();
}

GzipFollower::GzipFollower(std::string src, std::string dst) : src_(std::move(src)), dst_(std::move(dst)) {
  ::unlink(dst_.c_str());
  thread_ = std::thread([this] { run(); });
}

GzipFollower::~GzipFollower() {
  if (thread_.joinable()) Abort();
  if (fd_ >= 0) ::close(fd_);
}

void GzipFollower::Abort() {
  abort_ = true;
  if (thread_.joinable()) thread_.join();
  ::unlink(dst_.c_str());
}

// Blocks until there are bytes, the writer has ended (0: the end) or the follower is stopped.
Result<size_t> GzipFollower::read(unsigned char* p, size_t n) {
  using namespace std::chrono_literals;
  while (fd_ < 0) {
    if (abort_) return Fail(Error("interrompida"));
    bool done = writerDone_;
    fd_ = ::open(src_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) break;
    if (errno != ENOENT || done) return Fail(ErrnoError(errno).Wrapf("open {}", src_));
    std::this_thread::sleep_for(20ms);
  }
  while (true) {
    if (abort_) return Fail(Error("interrompida"));
    // Read before looking at the flag: what the writer wrote before it ended is in the file by then.
    bool done = writerDone_;
    auto got = readSome(fd_, p, n, src_);
    if (!got || *got > 0 || done) {
      if (got) read_ += *got;
      return got;
    }
    std::this_thread::sleep_for(20ms);
  }
}

void GzipFollower::run() {
  auto out = [&]() -> Status {
    if (auto st = makeParent(dst_); !st) return st;
    auto o = createFile(dst_);
    if (!o) return Fail(o.error());
    Fd outFd{*o};
    auto rd = [&](unsigned char* p, size_t n) { return read(p, n); };
    auto wr = [&](const unsigned char* p, size_t n) { return writeAll(outFd.fd, p, n, dst_); };
    if (auto st = WriteGzip(rd, wr, fs::path(src_).filename().string()); !st) return st;
    return outFd.close();
  }();
  result_ = out;
}

Status GzipFollower::Finish() {
  writerDone_ = true;
  if (thread_.joinable()) thread_.join();
  auto fail = [&](Error e) -> Status {
    ::unlink(dst_.c_str());
    return Fail(std::move(e));
  };
  if (!result_) return fail(result_.error());
  // The file as it stands now, read afresh, against what the archive says it holds.
  auto in = openRead(src_);
  if (!in) return fail(in.error());
  Fd inFd{*in};
  std::vector<unsigned char> buf(kBufSize);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  while (true) {
    auto n = readSome(inFd.fd, buf.data(), buf.size(), src_);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
    total += *n;
  }
  auto a = openRead(dst_);
  if (!a) return fail(a.error());
  Fd aFd{*a};
  unsigned char trailer[8];
  if (::lseek(aFd.fd, -8, SEEK_END) < 0 || ::read(aFd.fd, trailer, 8) != 8) {
    return fail(ErrnoError(errno).Wrapf("read {}", dst_));
  }
  auto le32 = [&](int at) {
    return uLong(trailer[at]) | uLong(trailer[at + 1]) << 8 | uLong(trailer[at + 2]) << 16 | uLong(trailer[at + 3]) << 24;
  };
  if (total != read_.load() || le32(0) != crc || le32(4) != (total & 0xffffffffUL)) {
    return fail(Error::Format("o arquivo mudou durante a compactação ({} bytes lidos, {} no arquivo)", read_.load(), total));
  }
  return Ok();
}

Status CompressZipAES(const std::string& src, const std::string& dst, const std::string& password) {
  if (TrimSpace(password).empty()) return Fail(Error("senha do arquivo compactado é obrigatória para ZIP criptografado"));
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(ErrnoError(errno).Wrapf("stat {}", src));
  if (auto in = openRead(src); !in) {
    return Fail(in.error());
  } else {
    ::close(*in);
  }
  if (auto s = makeParent(dst); !s) return s;

  int err = 0;
  zip_t* za = zip_open(dst.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e = Error(zip_error_strerror(&ze)).Wrapf("zip open {}", dst);
    zip_error_fini(&ze);
    return Fail(e);
  }
  auto failWith = [&](const std::string& what) {
    Error e = Error(zipError(za)).Wrap(what);
    zip_discard(za);
    return Fail(e);
  };
  zip_source_t* source = zip_source_file(za, src.c_str(), 0, -1);
  if (!source) return failWith("zip source");
  std::string name = fs::path(src).filename().string();
  zip_int64_t idx = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(source);
    return failWith("zip add");
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 5) != 0) return failWith("zip compression");
  if (zip_file_set_encryption(za, i, ZIP_EM_AES_256, password.c_str()) != 0) return failWith("zip encryption");
  if (zip_file_set_mtime(za, i, st.st_mtime, 0) != 0) return failWith("zip mtime");
  zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(st.st_mode) << 16);
  // The work happens here: libzip writes a temporary file beside dst and renames it.
  if (zip_close(za) != 0) return failWith("zip close");
  return Ok();
}

Result<std::string> DecompressGzipToTemp(const std::string& archive) {
  auto in = openRead(archive);
  if (!in) return Fail(in.error());
  gzFile gz = gzdopen(*in, "rb");
  if (!gz) {
    ::close(*in);
    return Fail(Error("gzip: cannot read").Wrapf("open {}", archive));
  }
  std::unique_ptr<gzFile_s, int (*)(gzFile)> guard(gz, gzclose);
  gzbuffer(gz, 256 * 1024);
  // A file that is not gzip at all would be passed through as it is; refuse it instead.
  unsigned char magic[2];
  if (::pread(*in, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return Fail(Error("gzip: invalid header"));
  }
  std::string outPath = archive + ".verify.fbk";
  auto out = createFile(outPath);
  if (!out) return Fail(out.error());
  Fd outFd{*out};
  std::vector<unsigned char> buf(kBufSize);
  while (true) {
    int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int code = 0;
      const char* msg = gzerror(gz, &code);
      return Fail(Error(msg ? msg : "gzip read error").Wrap("gzip"));
    }
    if (n == 0) break;
    if (auto st = writeAll(outFd.fd, buf.data(), static_cast<size_t>(n), outPath); !st) return Fail(st.error());
  }
  // gzread stops quietly at a cut-off end; the stream must have reached its trailer.
  int code = 0;
  gzerror(gz, &code);
  if (code != Z_OK) return Fail(Error(gzerror(gz, &code)).Wrap("gzip"));
  if (auto st = outFd.close(); !st) return Fail(st.error());
  return outPath;
}

Result<std::string> DecompressZipAESToTemp(const std::string& archive, const std::string& password) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e = Error(zip_error_strerror(&ze)).Wrapf("zip open {}", archive);
    zip_error_fini(&ze);
    return Fail(e);
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  if (zip_get_num_entries(za, 0) <= 0) return Failf("zip vazio: {}", archive);
  zip_stat_t zs;
  zip_stat_init(&zs);
  if (zip_stat_index(za, 0, 0, &zs) != 0) return Fail(Error(zipError(za)).Wrap("zip stat"));
  bool encrypted = (zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE;
  if (encrypted && password.empty()) return Fail(Error("zip protegido por senha"));
  zip_file_t* zf = encrypted ? zip_fopen_index_encrypted(za, 0, 0, password.c_str()) : zip_fopen_index(za, 0, 0);
  if (!zf) return Fail(Error(zipError(za)).Wrap("zip open entry"));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(zf, zip_fclose);

  std::string outPath = archive + ".verify.fbk";
  auto out = createFile(outPath);
  if (!out) return Fail(out.error());
  Fd outFd{*out};
  auto fail = [&](Error e) {
    outFd.close();
    ::unlink(outPath.c_str());
    return Fail(std::move(e));
  };
  std::vector<unsigned char> buf(kBufSize);
  while (true) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return fail(Error(zip_error_strerror(zip_file_get_error(zf))).Wrap("zip read"));
    if (n == 0) break;
    if (auto st = writeAll(outFd.fd, buf.data(), static_cast<size_t>(n), outPath); !st) return fail(st.error());
  }
  if (auto st = outFd.close(); !st) return fail(st.error());
  return outPath;
}

}  // namespace tarnwell::backup
