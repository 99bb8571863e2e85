// Values drawn from a fuzz input: numbers from its end, bytes and texts from its front, so a mutation
// inside a text leaves the numbers that steer the target as they were. Ours rather than clang's
// FuzzedDataProvider: that header ships only with the sanitizer runtimes, and the targets also build
// with GCC, where the tests replay their seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Remaining() const { return size_; }

  // A number in [lo, hi] from as many bytes off the end as the range needs (the first taken is the
  // most significant), reduced into the range; lo once the input is used up.
  template <class T>
  T Int(T lo, T hi) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    const uint64_t range = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
    uint64_t v = 0;
    for (size_t bits = 0; bits < 8 * sizeof(T) && (range >> bits) != 0 && size_ > 0; bits += 8) {
      v = (v << 8) | data_[--size_];
    }
    if (range != std::numeric_limits<uint64_t>::max()) v %= range + 1;
    return static_cast<T>(static_cast<U>(static_cast<U>(lo) + static_cast<U>(v)));
  }
  template <class T>
  T Int() {
    return Int<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }

  // The next n bytes, fewer when the input ends first.
  std::string Bytes(size_t n) {
    if (n > size_) n = size_;
    std::string s(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return s;
  }

  // Up to max bytes: the length is a number taken first.
  std::string Text(size_t max) { return Bytes(Int<size_t>(0, max)); }

 private:
  const uint8_t* data_;
  size_t size_;
};
