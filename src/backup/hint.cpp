/*
 * Picks one Portuguese sentence of advice for an error by looking at the payloads it carries, from
 * the most telling to the least. Hint asks for each kind in turn, and the two helpers map a
 * transport cause or an errno to text. An empty string means there is no advice to give.
 */
#include "backup/hint.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/context.h"
#include "process/process.h"
#include "firebird/usererror.h"
#include "platform/account.h"
#include "platform/http.h"

namespace tarnwell::backup {

namespace {

constexpr const char* kRefused =
    "O servidor recusou a conexão. Confira o endereço, a porta e se o serviço está em execução.";
constexpr const char* kTooSlow = "O servidor demorou demais para responder. Tente de novo ou confira a rede.";

std::string errnoHint(int code) {
  switch (code) {
    case ENOSPC:
#ifdef EDQUOT
    // Guarded because not every platform defines this code.
    case EDQUOT:
#endif
      return "Não há espaço livre suficiente no destino.";
    case EACCES:
    case EPERM:
      return "Sem permissão para gravar ou ler. Confira as permissões da pasta ou as chaves de acesso.";
    case EROFS:
      // systemd names the runtime folder of our unit only: there, a read-only folder is the unit's doing.
      if (!platform::ServiceRuntimeDir().empty()) {
        return "A pasta é somente leitura para o serviço: a unidade do systemd só deixa gravar onde permite. "
               "Rode \"systemctl edit tarnwell-agent\", acrescente em [Service] a linha ReadWritePaths= com a "
               "pasta do destino e reinicie o serviço.";
      }
      return "O destino está num sistema de arquivos somente leitura. Confira como a pasta está montada.";
    case ENAMETOOLONG:
      return "O nome do arquivo ficou longo demais. Use nomes mais curtos para o backup e o cliente.";
    case ECONNREFUSED:
      return kRefused;
    case ETIMEDOUT:
      return kTooSlow;
    // Empty lets Hint go on to its next test.
    default:
      return "";
  }
}

std::string transportHint(platform::HttpTransportError::Cause cause) {
  using C = platform::HttpTransportError::Cause;
  switch (cause) {
    case C::Refused:
      return kRefused;
    case C::NameNotFound:
      return "O nome do servidor não foi encontrado. Confira o endereço digitado.";
    case C::Secure:
      return "Falha na conexão segura (TLS). Confira se o endereço usa https corretamente e se o certificado "
             "é "
             "válido.";
    case C::TimedOut:
      return kTooSlow;
    case C::Other:
      return "";
  }
  return "";
}

}  // namespace

std::string Hint(const Error& e) {
  // gbak's failures carry their own diagnosis, in Portuguese, which says more than any sentence here.
  if (e.Find<firebird::UserError>()) return "";
  // An unclassified transport cause yields no text, so the same error can still match as a
  // deadline or an errno below.
  if (const auto* t = e.Find<platform::HttpTransportError>()) {
    if (auto h = transportHint(t->cause); !h.empty()) return h;
  }
  // Tested before the errno, so an error carrying both gets the timeout sentence.
  if (IsDeadline(e)) return kTooSlow;
  if (const auto* s = e.Find<kind::SysErrno>()) {
    if (auto h = errnoHint(s->code); !h.empty()) return h;
  }
  // Comes last because an exit code says least: code 2 gives only "O comando terminou com erro
  // (código 2)."
  if (const auto* x = e.Find<process::ExitError>())
    return fmt::format("O comando terminou com erro (código {}).", x->code);
  return "";
}

}  // namespace tarnwell::backup
