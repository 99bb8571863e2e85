// Error values: a message, an optional wrapped cause and typed payloads findable anywhere in the chain.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "base/expected_compat.h"
#endif

namespace tarnwell {

class Error {
 public:
  explicit Error(std::string text);

  template <class... A>
  static Error Format(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }

  // A new error whose text is "prefix: <this text>", with *this as its cause.
  Error Wrap(std::string_view prefix) const;
  template <class... A>
  Error Wrapf(fmt::format_string<A...> f, A&&... args) const {
    return Wrap(fmt::format(f, std::forward<A>(args)...));
  }

  // Attach a typed payload; it stays findable through every error that wraps this one.
  template <class T>
  Error With(T payload) const {
    Error e = *this;
    auto node = std::make_shared<Node>(*node_);
    node->payloads.push_back({std::type_index(typeid(T)), std::make_shared<T>(std::move(payload))});
    e.node_ = std::move(node);
    return e;
  }

  template <class T>
  const T* Find() const {
    for (const Error* e = this; e; e = e->Cause()) {
      for (const auto& p : e->node_->payloads) {
        if (p.type == std::type_index(typeid(T))) return static_cast<const T*>(p.value.get());
      }
    }
    return nullptr;
  }

  const std::string& Text() const { return node_->text; }
  // The wrapped error, or nullptr. The pointer lives as long as this error.
  const Error* Cause() const { return node_->cause.get(); }
  // The innermost error of the chain (this one when nothing is wrapped): the technical cause.
  const Error& Root() const;

 private:
  struct Payload {
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::vector<Payload> payloads;
  };
  std::shared_ptr<const Node> node_;
};

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;
#else
template <class T>
using Result = compat::expected<T, Error>;
using Failure = compat::unexpected<Error>;
#endif
using Status = Result<void>;

inline Failure Fail(Error e) { return Failure(std::move(e)); }
template <class... A>
Failure Failf(fmt::format_string<A...> f, A&&... args) {
  return Failure(Error::Format(f, std::forward<A>(args)...));
}
inline Status Ok() { return {}; }

// Errors from the C library: the system's text for errno.
Error ErrnoError(int err);

// Kinds of failure that callers branch on, attached with With() and asked for with Find<kind::…>()
// anywhere in the chain; the text is for people. (A context's end has its own kinds, beside Context.)
namespace kind {
struct NotFound {};  // nothing has the id or name asked for
// A value the rules refuse; field is the key of the record's field ("port", "retention_count"), or empty
// when the record as a whole is refused.
struct Invalid {
  std::string field;
};
struct Busy {};  // the thing asked for is taken (a backup under way)
// Part of the work was done and stays (a copy saved at some destinations, not all): doing it all again
// is not the way to finish it.
struct Partial {};
struct SysErrno {  // a failure of the C library, with its errno (ErrnoError attaches it)
  int code;
};
}  // namespace kind

// An error the user can mend in a form: the sentence, the field it is about.
Error InvalidField(std::string field, std::string message);

}  // namespace tarnwell

template <>
struct fmt::formatter<tarnwell::Error> : fmt::formatter<std::string_view> {
  auto format(const tarnwell::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
