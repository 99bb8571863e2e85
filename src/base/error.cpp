/*
 * Builds error values on shared, constant nodes: a cause is added to a copy of the node, so other
 * holders of the error see no change.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>
#include <system_error>

namespace tarnwell {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}})) {}

Error Error::Wrap(std::string_view prefix) const {
  Error e(fmt::format("{}: {}", prefix, Text()));
  auto node = std::make_shared<Node>(*e.node_);
  node->cause = std::make_shared<const Error>(*this);
  e.node_ = std::move(node);
  return e;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause()) e = e->Cause();
  return *e;
}

Error InvalidField(std::string field, std::string message) {
  return Error(std::move(message)).With(kind::Invalid{std::move(field)});
}

Error ErrnoError(int err) {
  std::string text = std::generic_category().message(err);
  // "Permission denied" becomes "permission denied", to read well after a prefix. tolower is
  // undefined for negative values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text)).With(kind::SysErrno{err});
}

}  // namespace tarnwell
