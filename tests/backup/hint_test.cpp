// The sentence a person reads for a common cause, told from the kinds real failures carry.
#include "backup/hint.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "process/process.h"
#include "firebird/usererror.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/testenv.h"

namespace tarnwell::backup {
namespace {

// The first three failures come from real calls instead of errors built by hand, so Hint is
// checked against the kinds the HTTP, process and file code actually attach. Sentences are
// compared whole, so changing a word in one means changing it here too.
TEST(Hint, CommonCausesOfRealFailures) {
  platform::HttpClient http;
  platform::HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(testenv::FreeLoopbackPort()) + "/x";
  // Nothing is expected to listen on the port just picked, so the connection is refused without
  // leaving the machine.
  auto refused = http.Do(Context::Background(), get, {});
  // These asserts stop the test early because the table below calls error() on each result, which
  // needs a failed one.
  ASSERT_FALSE(refused);
  // The exit code 3 must come back inside the sentence as "código 3".
  auto exited = process::Run(Context::Background(), {.path = "/bin/sh", .args = {"-c", "exit 3"}});
  ASSERT_FALSE(exited);
  auto missing = platform::ReadFile("/nonexistent/dir/x.fbk");
  ASSERT_FALSE(missing);
  // A zero timeout has already run out, so Err() carries the deadline error without any waiting.
  auto ended = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  struct Case {
    const char* what;
    // Several errors are wrapped in a step name first: the hint has to find the kind underneath
    // the added text.
    Error err;
    std::string want;
  } cases[] = {
      {"a refused connection", refused.error().Wrap("enviar"),
       "O servidor recusou a conexão. Confira o endereço, a porta e se o serviço está em execução."},
      {"a full disk", ErrnoError(ENOSPC).Wrap("gravar /mnt/x"), "Não há espaço livre suficiente no destino."},
      {"no permission", ErrnoError(EACCES).Wrap("abrir /srv/b"),
       "Sem permissão para gravar ou ler. Confira as permissões da pasta ou as chaves de acesso."},
      {"a name too long", ErrnoError(ENAMETOOLONG),
       "O nome do arquivo ficou longo demais. Use nomes mais curtos para o backup e o cliente."},
      {"a command that failed", exited.error().Wrap("pré-backup"), "O comando terminou com erro (código 3)."},
      {"a deadline", ended.Err().error(),
       "O servidor demorou demais para responder. Tente de novo ou confira a rede."},
      {"a TLS failure",
       Error("x").With(
           platform::HttpTransportError{"bad cert", false, platform::HttpTransportError::Cause::Secure}),
       "Falha na conexão segura (TLS). Confira se o endereço usa https corretamente e se o certificado é "
       "válido."},
      // Nothing to add: a missing file says itself, gbak's diagnosis says more, a plain text has no kind.
      {"a missing file", missing.error(), ""},
      {"gbak's own diagnosis", exited.error().With(firebird::UserError{}), ""},
      {"a text alone", Error("no space left on device"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hint(c.err), c.want) << c.what << ": " << c.err.Text();
}

// A read-only folder: under the agent's unit the way out is the unit's own setting.
TEST(Hint, ReadOnlyFolderUnderTheUnitNamesItsSetting) {
  Error rofs = ErrnoError(EROFS).Wrap("gravar /srv/backups/x.fbk");
  {
    // The inner block destroys this override before the next one sets the same variable, so the
    // two never overlap.
    testenv::ScopedEnv none{"RUNTIME_DIRECTORY", ""};
    EXPECT_EQ(Hint(rofs), "O destino está num sistema de arquivos somente leitura. Confira como a pasta está montada.");
  }
  testenv::ScopedEnv unit{"RUNTIME_DIRECTORY", "/run/tarnwell"};
  // Only the command and the setting name are pinned, which leaves the rest of the sentence free
  // to change.
  EXPECT_NE(Hint(rofs).find("systemctl edit tarnwell-agent"), std::string::npos) << Hint(rofs);
  EXPECT_NE(Hint(rofs).find("ReadWritePaths="), std::string::npos) << Hint(rofs);
}

}  // namespace
}  // namespace tarnwell::backup
