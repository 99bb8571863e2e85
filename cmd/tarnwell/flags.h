// Command-line flags in the usual single- or double-dash form: -name, --name, -name=value, -name value.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarnwell::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void Bool(const std::string& name, bool* target, std::string help);
  void String(const std::string& name, std::string* target, std::string help);
  void Int(const std::string& name, long long* target, std::string help);

  enum class Outcome { Ok, Help, Error };
  // Parses flags up to the first argument that is not one (or "--"); the rest stay in Args().
  // Errors and -h/-help print the message and the usage on standard error.
  Outcome Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;
  // Each flag in name order, as Usage lists it: its name, the kind of its value ("string", "int"; "" for
  // a switch) and its help.
  void Each(
      const std::function<void(const std::string& name, const char* kind, const std::string& help)>& f) const;
  // Extra text printed after the flag list.
  void SetFooter(std::string footer) { footer_ = std::move(footer); }

 private:
  struct Flag {
    enum Kind { kBool, kString, kInt } kind;
    void* target;
    std::string help;
  };
  bool set(const std::string& name, Flag& f, const std::string& value, std::string& err);
  std::string name_;
  std::string footer_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarnwell::cli
