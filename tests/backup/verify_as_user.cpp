// Runs the restore test of one .fbk in this process, for a test that starts it as another user.
#include <cstdio>

#include "backup/restore_test.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tarnwell::config::FirebirdProfile profile{.user = "SYSDBA"};
  auto r = tarnwell::backup::RestoreTest(profile, "", argv[1], nullptr);
  if (!r.err) {
    std::fprintf(stderr, "%s\n%s\n", r.err.error().Text().c_str(), r.output.c_str());
    return 1;
  }
  return 0;
}
