/*
 * Packs a backup file as gzip or as a password-protected ZIP, and unpacks either one into a file
 * beside the archive so it can be checked. CompressFile picks the format by kind, while Unpack
 * picks it by file extension. GzipFollower compresses on its own thread while another writer is
 * still producing the source; its owner calls Finish once the writer has ended, or Abort to give
 * up. Finish then reads the source again and compares it with the archive's trailer. Failures come
 * back as a Status or Result, with the path or step added to most of them.
 */
#include "backup/archive.h"

#include "backup/gzip_parallel.h"

#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/fspath.h"
#include "base/strings.h"

#include "platform/file.h"
#include "secrets/secrets.h"

namespace tarnwell::backup {

namespace fs = std::filesystem;

namespace {

// 1 MiB per read; it must fit zlib's uInt, since buffer sizes are cast to that type below.
constexpr size_t kBufSize = 1 << 20;

Result<platform::File> openRead(const std::string& path) {
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  return f;
}

Result<platform::File> createFile(const std::string& path) {
  auto f = platform::File::Open(path, platform::File::Mode::Create, 0600);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  return f;
}

// Some write errors show up only at close, so an archive counts as written once this succeeds.
Status closeFile(platform::File& f) {
  if (auto st = f.Close(); !st) return Fail(st.error().Wrap("close"));
  return Ok();
}

// Missing folders are made private; a folder that exists keeps its mode (it may be the user's own choice,
// and widening it would open what gbak writes there to others).
Status makeParent(const std::string& path) {
  fs::path parent = PathOf(path).parent_path();
  // A bare file name has no parent, and the current folder needs no making.
  if (parent.empty()) return Ok();
  return platform::MakeMissingDirs(UTF8Of(parent), 0700);
}

Status writeAll(platform::File& f, const unsigned char* p, size_t n, const std::string& path) {
  if (auto st = f.WriteAll({reinterpret_cast<const char*>(p), n}); !st) return Fail(st.error().Wrapf("write {}", path));
  return Ok();
}

// A result of 0 means the end of the file, except in GzipFollower::read, which may wait for more.
Result<size_t> readSome(platform::File& f, unsigned char* p, size_t n, const std::string& path) {
  auto got = f.Read({reinterpret_cast<char*>(p), n});
  if (!got) return Fail(got.error().Wrapf("read {}", path));
  return *got;
}

// Returns a copy, so the text outlives the archive handle it came from.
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

// Swaps or adds the ending: "loja/a.FBK" for gzip loses its last 4 characters and becomes
// "loja/a.fbk.gz", and "a.dat" becomes "a.dat.fbk.gz". A key that already ends as either archive
// is kept, even if kind is the other one.
std::string ApplyArchiveExt(const std::string& key, ArchiveKind kind) {
  if (kind == ArchiveKind::ArchiveNone) return key;
  std::string ext = ArchiveExt(kind);
  std::string low = ToLowerASCII(key);
  if (EndsWith(low, ".fbk")) return key.substr(0, key.size() - 4) + ext;
  if (EndsWith(low, ".fbk.gz") || EndsWith(low, ".fbk.zip")) return key;
  return key + ext;
}

// No job or no reference gives an empty password, not an error; CompressZipAES is where an empty
// one is refused.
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
      // Asking to compress with no archive kind is an error, so callers must sort that case out
      // first.
      return Fail(Error("compressão não solicitada"));
  }
}

Status CompressGzip(const std::string& src, const std::string& dst) { return CompressGzipWith(src, dst, {}); }

Status CompressGzipWith(const std::string& src, const std::string& dst, const GzipOptions& opt) {
  // The source is opened first, so a missing one leaves neither a new folder nor an empty archive.
  auto in = openRead(src);
  if (!in) return Fail(in.error());
  if (auto st = makeParent(dst); !st) return st;
  auto out = createFile(dst);
  if (!out) return Fail(out.error());
  in->AdviseSequential();

  auto read = [&](unsigned char* p, size_t n) { return readSome(*in, p, n, src); };
  auto write = [&](const unsigned char* p, size_t n) { return writeAll(*out, p, n, dst); };
  if (auto st = WriteGzip(read, write, UTF8Of(PathOf(src).filename()), opt); !st) return st;
  return closeFile(*out);
}

// An older archive at dst is removed before the thread starts, so it cannot pass for this run's
// result. The thread uses this object, which must therefore stay where it is until the thread is
// joined.
GzipFollower::GzipFollower(std::string src, std::string dst) : src_(std::move(src)), dst_(std::move(dst)) {
  (void)platform::RemoveFile(dst_);
  thread_ = std::thread([this] { run(); });
}

GzipFollower::~GzipFollower() {
  // Without Finish or Abort, the thread is still joinable and the half-made archive is thrown
  // away. After Finish it is not joinable, and the archive stays.
  if (thread_.joinable()) Abort();
}

void GzipFollower::Abort() {
  abort_ = true;
  // Joined before the file is removed, since the thread could otherwise still create or write it.
  // The removal has no condition: calling Abort after a good Finish deletes the finished archive.
  if (thread_.joinable()) thread_.join();
  (void)platform::RemoveFile(dst_);
}

// Blocks until there are bytes, the writer has ended (0: the end) or the follower is stopped.
Result<size_t> GzipFollower::read(unsigned char* p, size_t n) {
  using namespace std::chrono_literals;
  // The follower may start before the writer has created the file, so "not found" is retried every
  // 20 ms. Any other error ends it, and so does a file still absent after the writer was known to
  // be done.
  while (!in_.IsOpen()) {
    if (abort_) return Fail(Error("interrompida"));
    bool done = writerDone_;
    auto f = platform::File::Open(src_, platform::File::Mode::Read);
    if (f) {
      in_ = std::move(*f);
      break;
    }
    if (!platform::IsNotFound(f.error()) || done) return Fail(f.error().Wrapf("open {}", src_));
    std::this_thread::sleep_for(20ms);
  }
  while (true) {
    if (abort_) return Fail(Error("interrompida"));
    // Read before looking at the flag: what the writer wrote before it ended is in the file by then.
    bool done = writerDone_;
    auto got = readSome(in_, p, n, src_);
    // Suppose the read finds nothing, and then the writer adds 100 bytes and ends. Here done is
    // still false, so another pass reads the 100 and a later one returns 0. With the flag loaded
    // after the read, that first 0 would pass for the end and the 100 bytes would be lost.
    if (!got || *got > 0 || done) {
      // Counts what went into the archive, for Finish to compare with the file's final size.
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
    auto rd = [&](unsigned char* p, size_t n) { return read(p, n); };
    auto wr = [&](const unsigned char* p, size_t n) { return writeAll(*o, p, n, dst_); };
    if (auto st = WriteGzip(rd, wr, UTF8Of(PathOf(src_).filename())); !st) return st;
    return closeFile(*o);
  }();
  // Written by the thread and read in Finish after the join, which orders the two without a lock.
  result_ = out;
}

// Call it when the writer has closed the source. Any failure removes the archive, so after an
// error nothing is left at dst to be taken for a backup.
Status GzipFollower::Finish() {
  // Must come before the join: until the flag is set, the thread keeps waiting for more bytes.
  writerDone_ = true;
  if (thread_.joinable()) thread_.join();
  auto fail = [&](Error e) -> Status {
    (void)platform::RemoveFile(dst_);
    return Fail(std::move(e));
  };
  if (!result_) return fail(result_.error());
  // The file as it stands now, read afresh, against what the archive says it holds.
  auto in = openRead(src_);
  if (!in) return fail(in.error());
  std::vector<unsigned char> buf(kBufSize);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  while (true) {
    auto n = readSome(*in, buf.data(), buf.size(), src_);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
    total += *n;
  }
  auto a = openRead(dst_);
  if (!a) return fail(a.error());
  unsigned char trailer[8];
  // A gzip member ends with 8 bytes: the CRC-32 of the data, then its length modulo 2^32, both
  // little-endian. They describe the last member alone, so this check needs WriteGzip to produce a
  // single one.
  auto end = a->Seek(-8, platform::File::Whence::End);
  if (!end) return fail(end.error().Wrapf("read {}", dst_));
  auto got = a->Read({reinterpret_cast<char*>(trailer), 8});
  if (!got) return fail(got.error().Wrapf("read {}", dst_));
  if (*got != 8) return fail(Error::Format("read {}: short read", dst_));
  auto le32 = [&](int at) {
    // Lowest byte first: 78 56 34 12 reads as 0x12345678. Each byte is widened before the shift,
    // because a byte of 0x80 or more moved up 24 bits would not fit an int.
    return uLong(trailer[at]) | uLong(trailer[at + 1]) << 8 | uLong(trailer[at + 2]) << 16 | uLong(trailer[at + 3]) << 24;
  };
  // The trailer holds the length cut to 32 bits: 5 GiB (5368709120) is stored as 1073741824. The
  // full count in read_ catches a difference of a whole multiple of 4 GiB, which the trailer
  // cannot show.
  if (total != read_.load() || le32(0) != crc || le32(4) != (total & 0xffffffffUL)) {
    return fail(Error::Format("o arquivo mudou durante a compactação ({} bytes lidos, {} no arquivo)", read_.load(), total));
  }
  return Ok();
}

Status CompressZipAES(const std::string& src, const std::string& dst, const std::string& password) {
  // A password of blanks alone is refused, but any other is used exactly as given, outer blanks
  // included.
  if (TrimSpace(password).empty()) return Fail(Error("senha do arquivo compactado é obrigatória para ZIP criptografado"));
  auto st = platform::Info(src);
  if (!st) return Fail(st.error().Wrapf("stat {}", src));
  // Opened just to find out whether it can be read, and closed again at once. An unreadable source
  // is thus reported with its path before libzip is involved.
  if (auto in = openRead(src); !in) return Fail(in.error());
  if (auto s = makeParent(dst); !s) return s;

  int err = 0;
  // ZIP_TRUNCATE ignores what an existing dst holds. Nothing is written until zip_close, so the
  // steps in between only describe the archive.
  zip_t* za = zip_open(dst.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e = Error(zip_error_strerror(&ze)).Wrapf("zip open {}", dst);
    zip_error_fini(&ze);
    return Fail(e);
  }
  auto failWith = [&](const std::string& what) {
    // The message belongs to za and has to be taken before zip_discard frees it.
    Error e = Error(zipError(za)).Wrap(what);
    zip_discard(za);
    return Fail(e);
  };
  zip_source_t* source = zip_source_file(za, src.c_str(), 0, -1);
  if (!source) return failWith("zip source");
  std::string name = UTF8Of(PathOf(src).filename());
  zip_int64_t idx = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // The source is ours to free while adding it has failed; once zip_file_add succeeds it belongs
    // to the archive, and freeing it here would free it twice.
    zip_source_free(source);
    return failWith("zip add");
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 5) != 0) return failWith("zip compression");
  if (zip_file_set_encryption(za, i, ZIP_EM_AES_256, password.c_str()) != 0) return failWith("zip encryption");
  // Nanoseconds are cut to whole seconds for time_t.
  if (zip_file_set_mtime(za, i, time_t(st->modified_ns / 1000000000), 0) != 0) return failWith("zip mtime");
  // The entry is described the Unix way (file type and permission bits in the upper half).
  constexpr zip_uint32_t kUnixRegularFile = 0100000;
  zip_uint32_t mode = (st->is_regular ? kUnixRegularFile : 0) | zip_uint32_t(st->perms);
  // For a regular file with mode 0600 the value is octal 0100600, or 0x8180, which shifted up 16
  // bits gives 0x81800000.
  zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, mode << 16);
  // The work happens here: libzip writes a temporary file beside dst and renames it.
  if (zip_close(za) != 0) return failWith("zip close");
  return Ok();
}

namespace {

// Inflates every gzip member of `in` into `out`, as gzip -d does with members written one after another.
// Anything else after a member, or a stream cut before its trailer, is an error: the archive is not what
// was written.
Status inflateMembers(platform::File& in, const std::string& inPath, platform::File& out,
                      const std::string& outPath) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib accept the gzip format alone. zlib then
  // checks each member's CRC and length itself, and a mismatch comes back from inflate as an
  // error.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail(Error("gzip: out of memory"));
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  std::vector<unsigned char> inBuf(kBufSize), outBuf(kBufSize);
  bool atEnd = false, memberDone = false;
  while (true) {
    // Refilled only once the previous input is used up, because next_in points into inBuf and a
    // new read would overwrite what is left.
    if (zs.avail_in == 0 && !atEnd) {
      auto n = readSome(in, inBuf.data(), inBuf.size(), inPath);
      if (!n) return Fail(n.error());
      atEnd = *n == 0;
      zs.next_in = inBuf.data();
      zs.avail_in = static_cast<uInt>(*n);
    }
    if (memberDone) {
      // Tested after the refill: at this point either input is waiting or the end was reached, so
      // next_in[0] below is a byte really read.
      if (zs.avail_in == 0 && atEnd) return Ok();
      if (zs.next_in[0] != 0x1f) return Fail(Error("trailing garbage after the compressed data").Wrap("gzip"));
      inflateReset(&zs);
      memberDone = false;
    }
    // The input ended inside a member. An empty file ends here too, as no member was completed.
    if (zs.avail_in == 0 && atEnd) return Fail(Error("unexpected end of file").Wrap("gzip"));
    zs.next_out = outBuf.data();
    zs.avail_out = static_cast<uInt>(outBuf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR means that this call could make no progress, not that the data is bad; the next
    // pass brings more input or reports the early end.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Fail(Error(zs.msg ? zs.msg : "invalid compressed data").Wrap("gzip"));
    }
    // avail_out is the room left over: 48576 left of 1048576 means 1000000 bytes to write.
    if (auto st = writeAll(out, outBuf.data(), outBuf.size() - zs.avail_out, outPath); !st) return Fail(st.error());
    memberDone = rc == Z_STREAM_END;
  }
}

}  // namespace

Result<std::string> DecompressGzipToTemp(const std::string& archive) {
  auto in = openRead(archive);
  if (!in) return Fail(in.error());
  // Raw deflate data or another format must not pass for an archive of ours.
  char magic[2];
  auto got = in->ReadAt(0, magic);
  // Both sides are compared as char, which may be signed: 0x8b is then -117, and a comparison with
  // the plain number would not match. A file shorter than two bytes is refused as well.
  if (!got || *got != 2 || magic[0] != char(0x1f) || magic[1] != char(0x8b)) {
    return Fail(Error("gzip: invalid header"));
  }
  // "x.fbk.gz" is unpacked to "x.fbk.gz.verify.fbk" in the same folder, replacing one left from
  // before. On success the file is the caller's to delete.
  std::string outPath = archive + ".verify.fbk";
  auto out = createFile(outPath);
  if (!out) return Fail(out.error());
  // A partial output must not stay behind for a later look to take as the backup.
  auto st = inflateMembers(*in, archive, *out, outPath);
  // Closing is part of the result: if it fails, the output is removed like one that failed to
  // inflate.
  if (st) st = closeFile(*out);
  if (!st) {
    (void)out->Close();
    (void)platform::RemoveFile(outPath);
    return Fail(st.error());
  }
  return outPath;
}

// An archive with neither ending is returned as it came, so the result can be the backup itself. A
// caller that deletes the unpacked file afterwards must first check that its path differs from
// archive.
Result<std::string> Unpack(const std::string& archive, const std::string& password) {
  const std::string low = ToLowerASCII(archive);
  if (EndsWith(low, ".gz")) return DecompressGzipToTemp(archive);
  if (EndsWith(low, ".zip")) return DecompressZipAESToTemp(archive, password);
  return archive;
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
  // Nothing is changed here, so the handle is discarded rather than closed. fguard is declared
  // later and so is destroyed first, which closes the entry before its archive goes away.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  // Entry 0 is the one unpacked; any further entries are not looked at.
  if (zip_get_num_entries(za, 0) <= 0) return Failf("zip vazio: {}", archive);
  zip_stat_t zs;
  zip_stat_init(&zs);
  if (zip_stat_index(za, 0, 0, &zs) != 0) return Fail(Error(zipError(za)).Wrap("zip stat"));
  // encryption_method has a meaning only when its bit in valid is set. An entry without encryption
  // is opened without the password, even if one was given.
  bool encrypted = (zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE;
  if (encrypted && password.empty()) return Fail(Error("zip protegido por senha"));
  zip_file_t* zf = encrypted ? zip_fopen_index_encrypted(za, 0, 0, password.c_str()) : zip_fopen_index(za, 0, 0);
  if (!zf) return Fail(Error(zipError(za)).Wrap("zip open entry"));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(zf, zip_fclose);

  std::string outPath = archive + ".verify.fbk";
  auto out = createFile(outPath);
  if (!out) return Fail(out.error());
  auto fail = [&](Error e) {
    (void)out->Close();
    (void)platform::RemoveFile(outPath);
    return Fail(std::move(e));
  };
  std::vector<unsigned char> buf(kBufSize);
  while (true) {
    // A negative count is an error and 0 is the end. Reading on to 0 matters, since libzip can
    // tell that the checksum is wrong only once the data has run out.
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return fail(Error(zip_error_strerror(zip_file_get_error(zf))).Wrap("zip read"));
    if (n == 0) break;
    if (auto st = writeAll(*out, buf.data(), static_cast<size_t>(n), outPath); !st) return fail(st.error());
  }
  if (auto st = closeFile(*out); !st) return fail(st.error());
  return outPath;
}

}  // namespace tarnwell::backup
