// Small helpers shared by the destination tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/testenv.h"

namespace tarnwell::storage::testing {

// Owns a fresh folder for one test. The destructor uses the error_code form of remove_all, so a
// failed removal does not throw out of it.
class TempDir {
 public:
  TempDir() : path_(testenv::makeTempDir().string()) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins as text: unlike the operator of std::filesystem::path, an absolute rel is still placed
  // below the folder.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The same n and seed give the same bytes. Each draw fills eight, lowest byte first, and the bound
// on j cuts the last draw: n = 10 takes two draws and uses two bytes of the second.
inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; j++) s[i + j] = char(v >> (8 * j));
  }
  return s;
}

// Missing parent folders are made first, because ofstream does not create them.
inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as empty, so existence needs its own check.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool servicesRequired() {
  return env("TARNWELL_REQUIRE_SERVICES") == "1";
}

}  // namespace tarnwell::storage::testing

// Skips a test whose service is not configured, unless the services are required (then it fails).
#define REQUIRE_SERVICE(cond, what)                                                       \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      if (::tarnwell::storage::testing::servicesRequired()) FAIL() << what " is missing"; \
      GTEST_SKIP() << what " is not available";                                           \
    }                                                                                     \
  } while (0)
