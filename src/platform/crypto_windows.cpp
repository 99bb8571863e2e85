// CNG: the algorithm providers are opened once per process and shared; each hash object is its own.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>


#include "platform/crypto.h"

namespace tarnwell::platform {

namespace {

struct Providers {
  BCRYPT_ALG_HANDLE sha256 = nullptr, md5 = nullptr, hmac = nullptr;
};

// The local static is filled on the first call and callers arriving meanwhile wait for it, so no
// thread sees a half-filled Providers.
const Providers& providers() {
  static const Providers p = [] {
    Providers r;
    BCryptOpenAlgorithmProvider(&r.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptOpenAlgorithmProvider(&r.md5, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    // The HMAC flag is fixed when a provider is opened, so keyed SHA-256 needs a handle apart from
    // r.sha256.
    BCryptOpenAlgorithmProvider(&r.hmac, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return r;
  }();
  return p;
}

// With a null buffer of size 0 CNG allocates the hash object itself, and BCryptDestroyHash frees
// it. The caller owns the handle, which is null when creation fails. A secret belongs only with
// the HMAC provider.
BCRYPT_HASH_HANDLE newHash(BCRYPT_ALG_HANDLE alg, std::string_view secret = {}) {
  BCRYPT_HASH_HANDLE h = nullptr;
  auto* key = reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data()));
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, secret.empty() ? nullptr : key,
                                       static_cast<ULONG>(secret.size()), 0))) {
    return nullptr;
  }
  return h;
}

// Feeds data in pieces a ULONG can count.
void feed(BCRYPT_HASH_HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // 2.5 GiB goes in as pieces of 1 GiB, 1 GiB and 0.5 GiB.
    ULONG n = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

// size must be the digest length of h's algorithm. The result is raw bytes, not hex, and h takes
// no more data afterwards.
std::string finish(BCRYPT_HASH_HANDLE h, size_t size) {
  std::string out(size, '\0');
  BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size), 0);
  return out;
}

size_t sizeOf(HashAlgo a) { return a == HashAlgo::Sha256 ? 32 : 16; }
BCRYPT_ALG_HANDLE algOf(HashAlgo a) { return a == HashAlgo::Sha256 ? providers().sha256 : providers().md5; }

}  // namespace

struct Hash::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Impl() {
    if (h) BCryptDestroyHash(h);
  }
};

Hash::Hash(HashAlgo algo) : algo_(algo), impl_(std::make_unique<Impl>()) { impl_->h = newHash(algOf(algo)); }
Hash::~Hash() = default;
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;

void Hash::Update(std::string_view data) { feed(impl_->h, data); }

std::string Hash::Finish() {
  std::string out = finish(impl_->h, sizeOf(algo_));
  // A finished CNG hash made without the reusable flag cannot be fed again, so a fresh one
  // replaces it and this Hash can take its next message.
  BCryptDestroyHash(impl_->h);
  impl_->h = newHash(algOf(algo_));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // CNG takes no empty key; HMAC pads a short key with zeros, so one zero byte is the same key.
  static constexpr char kZero[1] = {0};
  BCRYPT_HASH_HANDLE h = newHash(providers().hmac, key.empty() ? std::string_view(kZero, 1) : key);
  feed(h, data);
  std::string out = finish(h, 32);
  BCryptDestroyHash(h);
  return out;
}

Status RandomBytes(std::span<unsigned char> out) {
  if (out.empty()) return Ok();
  // CNG accepts a null algorithm handle only together with this flag.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail(Error("sem números aleatórios"));
  }
  return Ok();
}

}  // namespace tarnwell::platform
