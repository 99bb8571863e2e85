/*
 * Joins the parts meant for the user into an error's text and attaches the whole UserError, so
 * FindUserError can get the separate fields back later.
 */
#include "firebird/usererror.h"

namespace tarnwell::firebird {

// Without a message, title and hint are joined by a single separator.
std::string UserError::Text() const {
  std::string out;
  for (const std::string* part : {&Title, &Message, &Hint}) {
    if (part->empty()) continue;
    if (!out.empty()) out += " — ";
    out += *part;
  }
  return out;
}

Error UserError::ToError() const {
  return Error(Text()).With(*this);
}

Error NewUserError(std::string title, std::string message, std::string hint, std::string log,
                   std::string raw) {
  return UserError{std::move(title), std::move(message), std::move(hint), std::move(log), std::move(raw)}
      .ToError();
}

const UserError* FindUserError(const Error& err) {
  return err.Find<UserError>();
}

}  // namespace tarnwell::firebird
