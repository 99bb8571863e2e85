/*
 * Carries out hashing, HMAC-SHA256 and random bytes with OpenSSL. A Hash owns one digest context,
 * set up by the constructor, fed by Update and set up again by Finish, so one object can hash
 * several messages in turn.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/crypto.h"

namespace tarnwell::platform {

struct Hash::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
const EVP_MD* mdOf(HashAlgo a) { return a == HashAlgo::Sha256 ? EVP_sha256() : EVP_md5(); }
}  // namespace

Hash::Hash(HashAlgo algo) : algo_(algo), impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, mdOf(algo), nullptr);
}
Hash::~Hash() = default;
// A moved-from Hash has no impl_, so it may only be destroyed or assigned to.
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;

void Hash::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Hash::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  // A finished context takes no more data until it is set up again.
  EVP_DigestInit_ex(impl_->ctx, mdOf(algo_), nullptr);
  // n is the digest's real length: 32 bytes for SHA-256, 16 for MD5.
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

Status RandomBytes(std::span<unsigned char> out) {
  if (out.empty()) return Ok();
  // RAND_bytes returns 1 only on success; on failure out must not be used.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(Error("sem números aleatórios"));
  return Ok();
}

}  // namespace tarnwell::platform
