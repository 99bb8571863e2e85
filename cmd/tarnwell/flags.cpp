/*
 * Maps flag names to typed targets owned by the caller and fills them from an argument list. Only
 * raw pointers are kept, so targets must outlive Parse, and registration must come first. Parse
 * splits each argument into name and value, set converts and stores it, and Usage builds its list
 * through Each. Values are stored as they are met, so an error leaves earlier flags already
 * applied.
 */
#include "flags.h"

#include <fmt/format.h>

#include <cstdio>

namespace tarnwell::cli {

void FlagSet::Bool(const std::string& n, bool* t, std::string h) { flags_[n] = {Flag::kBool, t, std::move(h)}; }
void FlagSet::String(const std::string& n, std::string* t, std::string h) {
  flags_[n] = {Flag::kString, t, std::move(h)};
}
void FlagSet::Int(const std::string& n, long long* t, std::string h) { flags_[n] = {Flag::kInt, t, std::move(h)}; }

void FlagSet::Each(const std::function<void(const std::string&, const char*, const std::string&)>& f) const {
  for (const auto& [n, flag] : flags_) {
    f(n, flag.kind == Flag::kString ? "string" : flag.kind == Flag::kInt ? "int" : "", flag.help);
  }
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Uso de {}:\n", name_);
  Each([&](const std::string& n, const char* kind, const std::string& help) {
    out += fmt::format("  -{}{}{}\n    \t{}\n", n, *kind ? " " : "", kind, help);
  });
  out += footer_;
  return out;
}

// The kind recorded at registration tells which type the void pointer really has. On a bad value
// the target stays untouched and err is filled.
bool FlagSet::set(const std::string& name, Flag& f, const std::string& value, std::string& err) {
  switch (f.kind) {
    case Flag::kBool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        *static_cast<bool*>(f.target) = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *static_cast<bool*>(f.target) = false;
      } else {
        err = fmt::format("valor \"{}\" inválido para -{}: use true ou false", value, name);
        return false;
      }
      return true;
    case Flag::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Flag::kInt:
      try {
        size_t pos = 0;
        // Base 0 reads prefixes: 0x10 gives 16 and 010 gives 8. For "12x" pos is 2 but the size is
        // 3, so it is refused.
        long long v = std::stoll(value, &pos, 0);
        if (pos != value.size()) throw std::invalid_argument("trailing");
        *static_cast<long long*>(f.target) = v;
      } catch (const std::exception&) {
        err = fmt::format("valor \"{}\" inválido para -{}", value, name);
        return false;
      }
      return true;
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  std::string err;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument counts as positional and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      err = fmt::format("opção mal escrita: {}", a);
      break;
    }
    std::string name = body, value;
    bool hasValue = false;
    // Only the first '=' splits, so -name=a=b yields "a=b"; -name= yields an empty value and does
    // not consume the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        std::fputs(Usage().c_str(), stderr);
        return Outcome::Help;
      }
      err = fmt::format("opção desconhecida: -{}", name);
      break;
    }
    // A switch never takes the following argument: "-x false" sets x to true and leaves "false" as
    // the first positional.
    if (it->second.kind == Flag::kBool) {
      if (!set(name, it->second, hasValue ? value : "true", err)) break;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        err = fmt::format("a opção -{} precisa de um valor", name);
        break;
      }
      // Taken as it stands, even with a leading dash, so -port -1 reads -1.
      value = args[++i];
    }
    if (!set(name, it->second, value, err)) break;
  }
  // The loop breaks both on errors and at the first positional; err tells them apart.
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n%s", err.c_str(), Usage().c_str());
    return Outcome::Error;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

}  // namespace tarnwell::cli
