/*
 * Brings a stored copy into a local file and decides whether its bytes are those the run recorded.
 * Fetch downloads, closes the file and hands it to CheckContent, which goes from the cheapest
 * proof to the dearest: size, full SHA-256, then the destination's checksum. That last one is
 * recomputed by checksumLike, which works out the algorithm from the shape of the recorded text.
 * Mismatches carry ContentDefect, while failures to open, read or download do not get it here, so
 * callers can tell a bad copy from a failed attempt.
 */
#include "restore/fetch.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/timefmt.h"

#include "platform/crypto.h"
#include "platform/file.h"
#include "storage/s3.h"

namespace tarnwell::restore {

namespace {

using platform::Hash;
using platform::HashAlgo;

std::string hexOf(Hash& h) { return platform::HexOf(h.Finish()); }

bool allHex(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// What the file's checksum is in the form `recorded` has, or "" when the form is unknown.
Result<std::string> checksumLike(const std::string& path, int64_t size, const std::string& recorded) {
  // Lower case is needed because allHex accepts no capitals and the digests are compared as
  // lower-case text.
  std::string want = ToLowerASCII(recorded);
  enum { kSha, kMd5, kParts, kUnknown } form = kUnknown;
  int64_t parts = 0;
  if (want.size() == 16 && allHex(want)) form = kSha;
  if (want.size() == 32 && allHex(want)) form = kMd5;
  if (auto dash = want.find('-'); dash == 32 && allHex(want.substr(0, 32))) {
    std::string n = want.substr(33);
    // At most six digits, so the number stays within 999999 and stoll cannot overflow.
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos && n.size() < 7) {
      form = kParts;
      parts = std::stoll(n);
    }
  }
  // An empty result means "cannot be checked", which CheckContent lets pass; the file is not even
  // opened.
  if (form == kUnknown) return std::string();

  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  f->AdviseSequential();
  Hash whole(form == kSha ? HashAlgo::Sha256 : HashAlgo::Md5);
  Hash part(HashAlgo::Md5);
  Hash ofParts(HashAlgo::Md5);
  // The part size is not in the ETag, so it is worked out again from the file's size.
  const int64_t partSize = storage::partSizeFor(size);
  int64_t inPart = 0, done = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto got = f->Read(buf);
    if (!got) return Fail(got.error().Wrapf("read {}", path));
    const int64_t n = int64_t(*got);
    if (n == 0) break;
    if (form != kParts) {
      whole.Update(std::string_view(buf.data(), size_t(n)));
      continue;
    }
    // An ETag of parts is the MD5 of the parts' MD5s, each part as the uploader cut it.
    for (int64_t at = 0; at < n;) {
      // Takes no more than the current part still lacks, since reads and parts need not line up.
      // With parts of 10 bytes and a read of 25, it takes 10, 10 and 5, and the next read starts
      // by supplying the missing 5.
      int64_t take = std::min<int64_t>(n - at, partSize - inPart);
      part.Update(std::string_view(buf.data() + at, size_t(take)));
      at += take;
      inPart += take;
      done += take;
      if (inPart == partSize) {
        // The raw digest goes in, not its hex text. Part is then used again for the next part, so
        // it must start afresh after Finish.
        ofParts.Update(part.Finish());
        inPart = 0;
      }
    }
  }
  if (form == kSha) return hexOf(whole).substr(0, 16);
  if (form == kMd5) return hexOf(whole);
  // Full parts first, then one more for a remainder: 25 bytes in parts of 10 give 2 + 1 = 3, while
  // 20 bytes give exactly 2.
  int64_t count = done / partSize;
  if (inPart > 0) {
    ofParts.Update(part.Finish());
    ++count;
  }
  // Another uploader may have cut other parts: that copy cannot be checked this way.
  if (count != parts) return std::string();
  return fmt::format("{}-{}", hexOf(ofParts), count);
}

}  // namespace

Status CheckContent(const std::string& path, int64_t size, const std::string& checksum, const std::string& sha256) {
  auto st = platform::Info(path);
  if (!st) return Fail(st.error().Wrapf("stat {}", path));
  // A recorded size of 0 or less counts as unknown and is not compared.
  if (size > 0 && st->size != size) {
    return Fail(Error::Format("cópia guardada com {} bytes, mas o backup registrou {}", st->size, size)
                    .With(ContentDefect{}));
  }
  if (!sha256.empty()) {
    auto whole = platform::FileDigestHex(HashAlgo::Sha256, path);
    if (!whole) return Fail(whole.error());
    if (*whole != ToLowerASCII(sha256)) {
      return Fail(Error::Format("cópia guardada com defeito: SHA-256 {}, mas o backup registrou {}", *whole, sha256)
                      .With(ContentDefect{}));
    }
  }
  if (checksum.empty()) return Ok();
  auto got = checksumLike(path, st->size, checksum);
  if (!got) return Fail(got.error());
  // An empty result is a checksum that could not be recomputed, not a mismatch.
  if (!got->empty() && *got != ToLowerASCII(checksum)) {
    return Fail(Error::Format("cópia guardada com defeito: soma de verificação {}, mas o backup registrou {}",
                              *got, checksum)
                    .With(ContentDefect{}));
  }
  return Ok();
}

Status CopyKept(const history::RunRecord& rec) {
  if (history::IsZero(rec.copy_removed_at)) return Ok();
  return Fail(Error::Format("a cópia deste backup foi removida pela retenção em {}: não há mais o que restaurar, testar "
                            "ou verificar",
                            FormatRFC3339(rec.copy_removed_at, LocalZone()))
                  .With(kind::NotFound{}));
}

Error CopyGoneOr(const Error& err) {
  if (!storage::IsMissing(err)) return err;
  return err.Wrap("a cópia guardada não está mais no destino (apagada fora do Tarnwell?)");
}

Result<std::string> Fetch(const Context& ctx, storage::Destination& dest, const history::RunRecord& rec,
                          const std::string& dir, const storage::ProgressFunc& progress) {
  if (rec.remote_key.empty()) return Fail(Error("a execução não tem cópia guardada"));
  // Only the last part of the key is used, so "a/b/x.fbk" lands directly in dir. Its extension is
  // kept, and unpacking later depends on it.
  std::string name = UTF8Of(PathOf(rec.remote_key).filename());
  // These names would point at a folder instead of a file in dir.
  if (name.empty() || name == "." || name == "..") name = "copia";
  std::string path = UTF8Of(PathOf(dir) / PathOf(name));
  auto f = platform::File::Open(path, platform::File::Mode::Create, 0600);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  storage::FileSink sink(*f);
  auto got = dest.Download(ctx, rec.remote_key, sink, progress);
  Status st = got ? Status(Ok()) : Status(Fail(CopyGoneOr(got.error().Wrap("baixar a cópia guardada"))));
  (void)f->Close();
  // Runs after the close and reads the file back from disk, so it proves what was written and not
  // just what was received.
  if (st) st = CheckContent(path, rec.size, rec.checksum, rec.sha256);
  // A failed download and a failed check both end here, so no partial or wrong file stays behind
  // under the copy's name.
  if (!st) {
    (void)platform::RemoveFile(path);
    return Fail(st.error());
  }
  return path;
}

}  // namespace tarnwell::restore
