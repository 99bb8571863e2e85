#include "backup/fbk_check.h"

#include <array>

#include "platform/file.h"

namespace tarnwell::backup {

namespace {

// gbak's file starts with its first record (type 0) and the backup's format as its first attribute: the
// attribute's number (2), its length (4) and the format version as a little-endian integer (10 for
// Firebird 3 and 4, 11 for 5). Later attributes name the database, so the header is never shorter than this.
constexpr unsigned char kRecordBurp = 0, kAttFormat = 2, kAttLength = 4;
constexpr size_t kHeaderBytes = 7;
constexpr unsigned kMaxFormat = 99;

}  // namespace

std::optional<std::string> WhyNotBackupHeader(std::string_view head) {
  if (head.empty()) return "o arquivo está vazio";
  if (head.size() < kHeaderBytes) return fmt::format("o arquivo tem só {} bytes", head.size());
  auto b = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  unsigned format = b(3) | b(4) << 8 | b(5) << 16 | unsigned(b(6)) << 24;
  if (b(0) != kRecordBurp || b(1) != kAttFormat || b(2) != kAttLength || format == 0 || format > kMaxFormat) {
    return "o arquivo não começa com o cabeçalho de um backup do gbak";
  }
  return std::nullopt;
}

Status CheckBackupFile(const std::string& path) {
  auto why = [&](const std::string& reason) {
    return Fail(Error::Format("o gbak terminou sem gravar o backup ({})", reason).With(NotABackup{}));
  };
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (!f) {
    if (platform::IsNotFound(f.error())) return why("o arquivo não existe");
    return Fail(f.error().Wrapf("open {}", path));
  }
  std::array<char, kHeaderBytes> head{};
  size_t got = 0;
  while (got < head.size()) {
    auto n = f->Read(std::span<char>(head.data() + got, head.size() - got));
    if (!n) return Fail(n.error().Wrapf("read {}", path));
    if (*n == 0) break;
    got += *n;
  }
  if (auto reason = WhyNotBackupHeader(std::string_view(head.data(), got))) return why(*reason);
  return Ok();
}

}  // namespace tarnwell::backup
