// Subcommand over the notification channels.
#include <cstdio>

#include "app/commands.h"
#include "commands.h"

namespace tarnwell::cli {
namespace {

// One line per channel, as the preferences show the same test.
int notifyCmd(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "test") return UsageError("uso: tarnwell notify test");
  // One limit of 120 seconds covers the whole test, since all channels are tried under this same
  // context.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
  auto results = app::TestNotifications(ctx, *SystemClock());
  // This is a failure of the test as a whole; a channel that fails is reported in its own entry
  // below.
  if (!results) {
    std::fprintf(stderr, "%s\n", results.error().Text().c_str());
    return 1;
  }
  int rc = 0;
  for (const auto& o : *results) {
    if (o.ok) {
      std::printf("ok      %s\n", o.channel.c_str());
    } else {
      std::printf("falhou  %s: %s\n", o.channel.c_str(), o.detail.c_str());
      // The loop goes on after a failure, so later channels are still shown, and a later success
      // does not reset the code. An empty list returns 0.
      rc = 1;
    }
  }
  return rc;
}

Register r1({"notify",
             "  notify test             envia uma mensagem de teste por cada canal de notificação\n"
             "                          (segredos: tarnwell secret set notify/smtp/password, ou o secret_ref "
             "de um webhook)\n",
             notifyCmd});

}  // namespace
}  // namespace tarnwell::cli
