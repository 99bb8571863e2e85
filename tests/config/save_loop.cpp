// Saves a growing document in an endless loop; the test kills it at random moments. It says "saving" once
// the first save is done, so the test need not read the file (and hold it open) to know.
#include <cstdio>

#include "config/config.h"

int main() {
  using namespace tarnwell::config;
  File f;
  f.firebird_profiles = {{.id = "prod"}, {.id = "b"}};
  for (long i = 0;; ++i) {
    f.app.history_keep = i;
    f.cloud_profiles.resize(static_cast<size_t>(i % 200));
    if (!Save(f)) return 1;
    if (i == 0) {
      std::fputs("saving\n", stdout);
      std::fflush(stdout);
    }
  }
}
