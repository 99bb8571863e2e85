// Hashes, message authentication and random numbers from the system's own cryptography: OpenSSL on
// Linux, CNG (BCrypt) on Windows.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::platform {

enum class HashAlgo { Sha256, Md5 };

// A digest over data given in pieces.
class Hash {
 public:
  explicit Hash(HashAlgo algo);
  ~Hash();
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void Update(std::string_view data);
  // The raw digest of everything given so far; the object then starts over.
  std::string Finish();

  struct Impl;

 private:
  HashAlgo algo_;
  std::unique_ptr<Impl> impl_;
};

// The raw digest of data.
std::string Digest(HashAlgo algo, std::string_view data);
// The digest of a whole file, in lowercase hex.
Result<std::string> FileDigestHex(HashAlgo algo, const std::string& path);
// The raw HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);

// Fills out from the system's cryptographic random source; an error when it has nothing to give.
Status RandomBytes(std::span<unsigned char> out);

// Compares in a time that does not depend on where the texts first differ (only on their length).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal of raw bytes.
std::string HexOf(std::string_view raw);

}  // namespace tarnwell::platform
