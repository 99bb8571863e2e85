// The update manifest (latest.json) on any bytes: refused with a message, or read with a version; a
// manifest read and written back reads the same.
#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "check.h"
#include "update/update.h"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = update::ParseManifest(body);
  if (!m) {
    FUZZ_CHECK(!m.error().Text().empty(), "a refusal without a message");
    return 0;
  }
  FUZZ_CHECK(!TrimSpace(m->version).empty(), "a manifest without a version was accepted");

  nlohmann::json j = {{"version", m->version}, {"channel", m->channel}, {"published_at", m->published_at},
                      {"notes", m->notes}};
  if (m->windows) {
    j["windows"] = {{"setup_url", m->windows->setup_url}, {"sha256", m->windows->sha256}, {"size", m->windows->size}};
  }
  auto again = update::ParseManifest(j.dump());
  FUZZ_CHECK(again.has_value(), "a manifest written back is refused");
  FUZZ_CHECK(again->version == m->version && again->channel == m->channel &&
                 again->published_at == m->published_at && again->notes == m->notes,
             "a manifest written back reads different");
  FUZZ_CHECK(again->windows.has_value() == m->windows.has_value(), "the installer entry changed");
  if (m->windows) {
    FUZZ_CHECK(again->windows->setup_url == m->windows->setup_url && again->windows->sha256 == m->windows->sha256 &&
                   again->windows->size == m->windows->size,
               "the installer entry reads different");
  }

  // The version is compared with ours: either a clean answer or a refusal, never a crash.
  auto c = update::Compare(m->version, "1.3.1");
  if (c) FUZZ_CHECK(*c >= -1 && *c <= 1, "a comparison out of range");
  (void)update::setupFileName(m->windows ? m->windows->setup_url : "");
  return 0;
}
