// A diagnosis the user reads as it is: title, message and hint in Portuguese, plus the technical log.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::firebird {

struct UserError {
  std::string Title;
  std::string Message;
  std::string Hint;
  std::string Log;  // gbak's whole output trimmed, or the connection test's log
  std::string Raw;  // the raw error text, cut to 800 bytes

  // The non-empty ones of title, message and hint joined with " — ".
  std::string Text() const;
  // An error with that text carrying this value as its payload.
  Error ToError() const;
};

// The error of a new UserError.
Error NewUserError(std::string title, std::string message, std::string hint, std::string log = "",
                   std::string raw = "");

// The UserError anywhere in err's chain, or nullptr.
const UserError* FindUserError(const Error& err);

}  // namespace tarnwell::firebird
