// Subcommand over the notification channels.
#include <cstdio>

#include "commands.h"
#include "config/config.h"
#include "notify/notify.h"

namespace tarnwell::cli {
namespace {

// One line per channel, as the preferences show the same test.
int notifyCmd(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "test") return UsageError("usage: tarnwell notify test");
  auto file = config::Load();
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().Text().c_str());
    return 1;
  }
  if (!notify::HasChannels((*file)->notifications)) {
    std::fprintf(stderr, "nenhum canal de aviso configurado (notifications em config.yaml)\n");
    return 1;
  }
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
  int rc = 0;
  for (const auto& o : notify::SendTest(ctx, *SystemClock(), **file)) {
    if (o.ok) {
      std::printf("ok      %s\n", o.channel.c_str());
    } else {
      std::printf("falhou  %s: %s\n", o.channel.c_str(), o.detail.c_str());
      rc = 1;
    }
  }
  return rc;
}

Register r1({"notify",
             "  notify test             send a test message through every notification channel\n"
             "                          (secrets: tarnwell secret set notify/smtp/password, or a webhook's "
             "secret_ref)\n",
             notifyCmd});

}  // namespace
}  // namespace tarnwell::cli
