// The page files, embedded in the program at build time.
#pragma once

#include <string_view>
#include <vector>

namespace tarnwell::gui {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view data;
  std::string_view contentType;
};

const std::vector<Asset>& Assets();

}  // namespace tarnwell::gui
