#include "platform/crypto.h"

#include <vector>

#include "platform/file.h"

namespace tarnwell::platform {

Result<std::string> FileDigestHex(HashAlgo algo, const std::string& path) {
  auto f = File::Open(path, File::Mode::Read);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  f->AdviseSequential();
  Hash h(algo);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(n.error().Wrapf("read {}", path));
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
  }
  return HexOf(h.Finish());
}

std::string Digest(HashAlgo algo, std::string_view data) {
  Hash h(algo);
  h.Update(data);
  return h.Finish();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from stopping at the first difference.
  volatile unsigned char diff = 0;
  // A differing bit, once set in diff, stays set.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string HexOf(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned, so that 0xAF indexes 10 and 15, giving "af", and never a negative place.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace tarnwell::platform
