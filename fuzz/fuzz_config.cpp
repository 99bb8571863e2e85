// The configuration loader on any text, in its YAML form (config.yaml) and its JSON form (what the
// pages send). A document read either way must write out and read back unchanged.
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "config/config.h"
#include "config/rules.h"

using namespace tarnwell;

namespace {

void yamlRoundTrip(const config::File& f) {
  std::string y = config::ToYAML(f);
  auto back = config::FromYAML(y);
  FUZZ_CHECK(back.has_value(), "the YAML we wrote does not read back");
  FUZZ_CHECK(**back == f, "the YAML we wrote reads back different");
  FUZZ_CHECK(config::ToYAML(**back) == y, "writing again gives other YAML");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return -1;
  const bool asJSON = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (!asJSON) {
    auto f = config::FromYAML(text);
    // The reader that goes on past unreadable values (config check's) agrees with the one that stops.
    std::vector<config::Problem> unreadable;
    auto lenient = config::FromYAML(text, unreadable);
    if (!f) {
      FUZZ_CHECK(f.error().Text().starts_with("parse config"), "a refusal not naming the config");
      FUZZ_CHECK(!lenient || !unreadable.empty(), "a refused document with every value readable");
      return 0;
    }
    FUZZ_CHECK(lenient && unreadable.empty() && **lenient == **f, "the lenient reader reads another document");
    yamlRoundTrip(**f);
    // What the pages get must read back as the same document.
    nlohmann::json j = **f;
    config::File viaJSON = j.get<config::File>();
    FUZZ_CHECK(viaJSON == **f, "the JSON form differs from the YAML one");
    return 0;
  }

  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  config::File f;
  try {
    f = j.get<config::File>();
  } catch (const nlohmann::json::exception&) {
    return 0;  // wrong member types are refused
  }
  nlohmann::json again = f;
  FUZZ_CHECK(again.get<config::File>() == f, "the JSON we wrote reads back different");
  yamlRoundTrip(f);
  return 0;
}
