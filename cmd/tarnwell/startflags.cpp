/*
 * Binds each start option to a field of the caller's StartOptions, which must therefore live until
 * parsing is done. A flag that is not given leaves its field's default, such as port 0.
 */
#include "startflags.h"

#include "app/commands.h"

namespace tarnwell::cli {

void DefineStartFlags(FlagSet& flags, StartOptions& o) {
  flags.Bool("minimized", &o.minimized, "iniciar minimizado na bandeja do sistema");
  flags.Bool("autostart", &o.autostart, "indicação de lançamento automático (informativo)");
  flags.Bool("headless", &o.headless, "sem janela: serve as páginas num endereço local e imprime o endereço");
  flags.Int("port", &o.port, "porta local das páginas com -headless (0: qualquer porta livre)");
  flags.String(
      "secret-store", &o.secretStore,
      "cofre de senhas: " + app::SecretStoreChoices(true) + " (padrão: app.secret_store, senão auto)");
}

}  // namespace tarnwell::cli
