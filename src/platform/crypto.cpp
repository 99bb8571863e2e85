/*
 * Holds the parts of hashing and comparing that need no system library, with Digest built on Hash.
 */
#include "platform/crypto.h"

namespace tarnwell::platform {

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
