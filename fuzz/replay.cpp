// A fuzz target's inputs replayed without libFuzzer: every file of the folders (or the files) named, then a
// few edge inputs. A failed check in the target aborts, so a seed that now fails, or a crash, fails the
// test that runs this. Usage: fuzz_NAME FOLDER|FILE...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Each input in a buffer of its exact size, as libFuzzer gives it, so a read past the end is one a
// sanitizer build sees.
void replay(const std::string& what, const std::string& bytes) {
  std::printf("replay: %s (%zu bytes)\n", what.c_str(), bytes.size());
  std::fflush(stdout);
  auto buf = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.get());
  (void)LLVMFuzzerTestOneInput(buf.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path p = argv[i];
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "replay: %s is neither a folder nor a file\n", argv[i]);
      return 2;
    }
  }
  // A target without seeds would pass having checked nothing.
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs (usage: %s FOLDER|FILE...)\n", argv[0]);
    return 2;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    replay(f.string(), bytes);
  }

  std::string every(256, '\0');
  for (int b = 0; b < 256; ++b) every[b] = static_cast<char>(b);
  const std::pair<const char*, std::string> edges[] = {
      {"empty input", ""},
      {"one NUL byte", std::string(1, '\0')},
      {"one line end", "\n"},
      {"every byte once", every},
      {"4 KiB of 0xFF", std::string(4096, '\xff')},
      {"4 KiB of NUL", std::string(4096, '\0')},
  };
  for (const auto& [what, bytes] : edges) replay(what, bytes);
  std::printf("replay: %zu files and %zu edge inputs passed\n", files.size(), std::size(edges));
  return 0;
}
