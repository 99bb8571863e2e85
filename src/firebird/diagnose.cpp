/*
 * Turns what gbak printed into a title, a message and a hint in Portuguese. Both Format functions
 * call diagnose, which lowers the text and searches it for the phrases of the tables it is given,
 * in order; the first hit decides. Without a hit they use a fixed title and hint, with the line
 * firstUsefulLine picks as the message, or a generic sentence when that line says too little.
 */
#include "firebird/diagnose.h"

#include <fmt/format.h>

#include "base/lower.h"
#include "base/strings.h"
#include "firebird/internal.h"

namespace tarnwell::firebird {
namespace {

// Phrases must be written in lower case, as they are compared with lowered text. A literal brace
// in message would have to be doubled, since fmt reads it as a format. The fields only point to
// their texts, so the tables are filled from literals, which last as long as the program.
struct Diagnosis {
  std::initializer_list<std::string_view> phrases;
  std::string_view title;
  std::string_view message;  // {} is the database text
  std::string_view hint;
};

// Order matters: the first group with a phrase in the output decides. Reaching the database to read it:
const Diagnosis kReadDiagnoses[] = {
    {{"caminho de rede", "network path", "bad net path", "the network path was not found", "caminho da rede"},
     "Caminho de rede não encontrado",
     "O serviço Firebird não conseguiu abrir: {}",
     "O path precisa existir no servidor do Firebird (não no PC do backup). Prefira alias no databases.conf "
     "ou disco local do servidor. UNC (\\\\servidor\\pasta\\arquivo.fdb) só funciona se a conta do serviço "
     "Firebird tiver acesso à share — drive mapeado (Z:) em geral não é visto pelo serviço."},
    {{"cannot find the file", "não pode encontrar o arquivo", "no such file", "createfile (open)",
      "error while trying to open file"},
     "Arquivo da base não encontrado",
     "O Firebird não encontrou: {}",
     "Confirme o caminho no servidor onde o Firebird roda. Evite drive mapeado; use caminho local do "
     "servidor, alias ou UNC com permissão na conta do serviço Firebird."},
};

// Creating a database from a .fbk (the target's folder, its disk, the copy itself).
const Diagnosis kRestoreDiagnoses[] = {
    {{"backup incomplete", "expected backup description record", "unexpected end of file", "unexpected eof",
      "error reading from backup file", "error while reading from backup"},
     "Cópia danificada ou incompleta",
     "O gbak não conseguiu ler o .fbk até o fim; nada foi restaurado em {}.",
     "Rode \"Verificar\" nesta cópia ou restaure uma cópia anterior."},
    {{"expected backup version", "unsupported on-disk structure", "unsupported backup file version"},
     "Versão do Firebird incompatível",
     "Este .fbk foi gravado por um Firebird mais novo que o gbak que restaura em {}.",
     "Restaure com o gbak da mesma versão do servidor que fez o backup, ou mais nova."},
    {{"no space left", "not enough space", "disk full", "espaço insuficiente"},
     "Disco cheio",
     "O disco encheu durante a restauração de {}.",
     "Libere espaço no disco de destino (o banco restaurado ocupa mais que o .fbk) e tente de novo."},
    {{"is in use", "lock time-out", "object in use"},
     "Banco em uso",
     "O banco {} está aberto por outra conexão e não pode ser substituído.",
     "Feche os sistemas que usam o banco e tente de novo; o banco anterior não foi alterado."},
    {{"permission denied", "access is denied", "acesso negado", "no permission"},
     "Sem permissão para criar o banco",
     "O Firebird não pôde criar {}.",
     "Quem grava o banco (o servidor Firebird, ou este programa para um arquivo local) precisa poder "
     "escrever nessa pasta."},
    {{"no such file or directory", "cannot find the path", "path not found", "caminho não encontrado"},
     "Pasta de destino não encontrada",
     "A pasta de {} não existe onde o banco é criado.",
     "Num servidor, o caminho é o da máquina do servidor, não o desta. Crie a pasta ou escolha outra."},
};

// What any gbak may meet: the login, the server, gbak itself.
const Diagnosis kCommonDiagnoses[] = {
    {{"your user name and password", "login failed", "cannot authenticate", "authentication error"},
     "Usuário ou senha inválidos",
     "Não foi possível autenticar no Firebird.",
     "Confira usuário, senha e plugin de autenticação (Srp256 / Legacy)."},
    // The last four: the server went away in the middle (stopped, restarted, crashed).
    {{"unable to complete network request", "connection refused", "failed to establish",
      "unavailable database", "network request", "error reading data from the connection",
      "error writing data to the connection", "connection shutdown", "connection lost to database"},
     "Não foi possível conectar",
     "O servidor Firebird não respondeu.",
     "Verifique host, porta (padrão 3050) e se o serviço Firebird está em execução."},
    {{"gbak not found", "executable file not found"},
     "gbak não encontrado",
     "O utilitário de backup do Firebird não está instalado ou não está no PATH.",
     "Instale o Firebird Client ou informe o caminho do gbak.exe na conexão."},
    {{"password_ref", "keyring"},
     "Senha não configurada",
     "Salve a senha da conexão antes de testar.",
     "Edite a conexão e preencha o campo Senha."},
};

}  // namespace

// A plain byte search that minds case, so callers lower the text first. An empty phrase would
// match any text.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// n counts bytes, and the ellipsis comes on top: a 200-byte line cut at 180 gives 183 bytes, as
// "…" takes three in UTF-8.
std::string truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

// Either phrase is enough, anywhere in the text and in any case; the callers then show their
// generic sentence.
bool looksLikeVersionOnly(std::string_view text) {
  return containsAny(ToLowerUnicode(text), {"gbak version", "firebird"});
}

// "gbak: ERROR:table X is broken" gives "table X is broken", while "gbak: ERROR:Exiting before
// completion" is skipped, as it tells that gbak stopped but not why. An empty result means that no
// line qualified.
std::string firstUsefulLine(std::string_view text) {
  for (const auto& raw : Split(text, "\n")) {
    std::string line = TrimSpace(raw);
    // The longer prefix is tested first: were "gbak:" cut before it, "ERROR:" would be left at the
    // front. 12 and 5 are the lengths of the two prefixes.
    if (StartsWith(line, "gbak: ERROR:")) line.erase(0, 12);
    if (StartsWith(line, "gbak:")) line.erase(0, 5);
    line = TrimSpace(line);
    if (line.empty() || line[0] == '-') continue;
    std::string low = ToLowerUnicode(line);
    if (StartsWith(low, "usage:") || StartsWith(low, "firebird ") || StartsWith(low, "exiting before") ||
        containsAny(low, {"unknown switch", "legal switches", "gbak version"})) {
      continue;
    }
    return truncate(line, 180);
  }
  return "";
}

namespace {

// The first diagnosis of the tables whose phrases the output holds; false when none matched.
template <size_t... N>
bool diagnose(UserError& ue, std::string_view raw, std::string_view database, const Diagnosis (&... tables)[N]) {
  // Set before the search, so callers find both filled even when false comes back. Log keeps the
  // whole trimmed text, Raw at most 800 bytes of it and the ellipsis.
  ue.Log = TrimSpace(raw);
  ue.Raw = truncate(ue.Log, 800);
  std::string low = ToLowerUnicode(raw);
  auto match = [&](const auto& table) {
    for (const auto& d : table) {
      if (!containsAny(low, d.phrases)) continue;
      ue.Title = d.title;
      // The format comes from a table and is not a compile-time constant, hence fmt::runtime. A
      // message without {} simply ignores database, as fmt accepts spare arguments.
      ue.Message = fmt::format(fmt::runtime(d.message), database);
      ue.Hint = d.hint;
      return true;
    }
    return false;
  };
  // The fold runs from left to right and stops at the first true, so a table passed earlier wins:
  // test output with both "no such file" and "connection refused" is reported as a missing file.
  return (match(tables) || ...);
}

}  // namespace

UserError FormatRestoreError(std::string_view raw, std::string_view target) {
  UserError ue;
  // kReadDiagnoses stays out of a restore: its "no such file" would blame a missing database,
  // while here the longer phrase "no such file or directory" points to the target's folder.
  if (diagnose(ue, raw, target, kRestoreDiagnoses, kCommonDiagnoses)) return ue;
  ue.Title = "Falha na restauração";
  ue.Message = firstUsefulLine(raw);
  if (ue.Message.empty() || looksLikeVersionOnly(ue.Message)) ue.Message = "O gbak terminou com erro ao restaurar.";
  ue.Hint = "Veja o log técnico da restauração.";
  return ue;
}

UserError FormatTestError(std::string_view raw, std::string_view database) {
  UserError ue;
  if (diagnose(ue, raw, database, kReadDiagnoses, kCommonDiagnoses)) return ue;
  ue.Title = "Falha no teste de conexão";
  ue.Message = firstUsefulLine(raw);
  // firstUsefulLine already drops lines that begin with "firebird " or hold "gbak version"; this
  // also catches the word further along in a line.
  if (ue.Message.empty() || looksLikeVersionOnly(ue.Message)) {
    ue.Message = "O gbak respondeu, mas a conexão/backup de teste falhou.";
  }
  ue.Hint = "Revise host, porta, caminho da base e senha. Veja o log técnico abaixo.";
  return ue;
}

}  // namespace tarnwell::firebird
