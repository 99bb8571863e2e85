// File and folder pickers for the pages. The desktop shell installs a picker that shows the GTK file
// chooser on its own thread; without one (no display, a server) picking fails with a clear message.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwell::platform {

struct DialogFilter {
  std::string name;
  std::string pattern;  // patterns joined by ";"
};

struct PickRequest {
  std::string title;
  std::string message;
  bool folder = false;
  std::vector<DialogFilter> filters;
  std::string startDir;  // from dialogStartDir; empty for none
  std::string fileName;  // pre-filled name; empty for none
  // Windows: the classic dialog that opens a file another program holds open (a database in use).
  bool shareAware = false;
};

// Empty path and no error when the user cancels.
using Picker = std::function<Result<std::string>(const PickRequest&)>;
Picker SetPicker(Picker p);
Result<std::string> Pick(const PickRequest& req);

inline constexpr std::string_view kNoDisplay =
    "não há tela disponível para abrir o seletor de arquivos; digite o caminho";
// The kind of the error Pick gives without a display.
struct NoDisplay {};

// The folder a picker opens in, from the path the page shows.
std::string dialogStartDir(const std::string& pagePath);
// The text as UTF-16 cut to fit buffer length - 1 units, then a 0 unit; the rest of the buffer untouched.
void copyUTF16(std::vector<char16_t>& buf, const std::string& text);
// Each filter's name, 0, its pattern, 0; then one more 0.
std::u16string encodeDialogFilter(const std::vector<DialogFilter>& filters);
std::u16string toUTF16(std::string_view text);

}  // namespace tarnwell::platform
