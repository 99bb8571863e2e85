// A stand-in for std::expected where the standard library does not offer it to the compiler in use:
// libstdc++ 12 hides <expected> from clang 14, which builds the fuzz targets. Only what Result and
// Status need; GCC builds never include this.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwell::compat {

// Marks a value as an error, so expected can tell it from a success value even where T and E are
// alike or convertible.
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  // Lets a temporary give its error away by move; the moving constructors of expected rely on it.
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

class bad_expected_access : public std::exception {
 public:
  const char* what() const noexcept override { return "bad expected access"; }
};

// Declared early because the trait below names expected before its definition.
template <class T, class E>
class expected;

// Makes the value constructor step aside for these two templates. Without it, a T constructible
// from almost anything could swallow an expected or an unexpected as its value.
template <class X>
inline constexpr bool isExpectedOrUnexpected = false;
template <class T, class E>
inline constexpr bool isExpectedOrUnexpected<expected<T, E>> = true;
template <class E>
inline constexpr bool isExpectedOrUnexpected<unexpected<E>> = true;

// Holds either a value at variant index 0 or an error at index 1. The constructors choose by
// index, not by type, so T and E may be the same type.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Implicit exactly when U converts to T, so a function returning Result<std::string> can simply
  // return a string literal.
  template <class U = T>
  requires(!isExpectedOrUnexpected<std::remove_cvref_t<U>> && !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           std::is_constructible_v<T, U &&>)
  explicit(!std::is_convertible_v<U&&, T>) expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class... A>
  explicit expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  // From an expected of another value type (a T* to a const T*, say).
  template <class U, class G>
  requires(!std::is_same_v<U, T> && std::is_constructible_v<T, const U&> && std::is_constructible_v<E, const G&>)
  expected(const expected<U, G>& o)
      : v_(o.has_value() ? std::variant<T, E>(std::in_place_index<0>, *o)
                         : std::variant<T, E>(std::in_place_index<1>, o.error())) {}
  // Just one branch of the conditional runs, so o gives up either its value or its error.
  template <class U, class G>
  requires(!std::is_same_v<U, T> && std::is_constructible_v<T, U &&> && std::is_constructible_v<E, G &&>)
  expected(expected<U, G>&& o)
      : v_(o.has_value() ? std::variant<T, E>(std::in_place_index<0>, std::move(*o))
                         : std::variant<T, E>(std::in_place_index<1>, std::move(o).error())) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Access through * does not call check(): on an error std::get throws std::bad_variant_access,
  // while value() throws bad_expected_access.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  // Needs an error to be held; on a success std::get throws.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d));
  }
  // On a temporary the value is moved out instead of copied.
  template <class U>
  T value_or(U&& d) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(d));
  }
  template <class... A>
  T& emplace(A&&... a) {
    // Destroys whatever is held, value or error, so a failed result becomes a success.
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

 private:
  void check() const {
    if (!has_value()) throw bad_expected_access();
  }
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is simply the absence of an error. A default-constructed
// object is therefore a success, which is what Ok() returns.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()) {}

  bool has_value() const noexcept { return !e_; }
  explicit operator bool() const noexcept { return has_value(); }
  void operator*() const noexcept {}
  void value() const {
    if (e_) throw bad_expected_access();
  }
  // Call this only after has_value() gave false: dereferencing an empty optional is undefined, and
  // nothing throws here as std::get does in the primary template.
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }
  void emplace() { e_.reset(); }

 private:
  std::optional<E> e_;
};

}  // namespace tarnwell::compat
