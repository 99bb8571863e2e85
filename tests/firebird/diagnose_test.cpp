/*
 * Checks how raw gbak output is turned into a title, message and hint the user can act on.
 * FormatTestError serves the connection test and FormatRestoreError the restore; both look for
 * known phrases first and fall back to the first useful line of the output, then to a fixed
 * sentence. The same "No such file or directory" therefore gets a different title in each. The
 * helpers behind this, for picking a line, matching, cutting and lower-casing, are also tested
 * alone, as is the way a UserError survives being wrapped in other errors.
 */
#include "firebird/diagnose.h"

#include <gtest/gtest.h>

#include "base/lower.h"
#include "base/strings.h"
#include "firebird/usererror.h"
#include "firebird/internal.h"

using namespace tarnwell;
using namespace tarnwell::firebird;

TEST(UserError, TextJoinsTheNonEmptyPartsAndIsFoundThroughWraps) {
  // The five values are title, message, hint, log and raw output. The last two never show in
  // Text(), and an empty part takes its separator with it.
  UserError full{"T", "M", "H", "log", "raw"};
  EXPECT_EQ(full.Text(), "T — M — H");
  UserError noHint{"T", "M", "", "", ""};
  EXPECT_EQ(noHint.Text(), "T — M");
  UserError onlyMessage{"", "M", "", "", ""};
  EXPECT_EQ(onlyMessage.Text(), "M");

  // Each Wrap puts its words in front, so the outermost step reads first. The UserError stays
  // attached underneath, which lets a caller several layers up still reach the log.
  Error wrapped = full.ToError().Wrap("run job x").Wrap("scheduled");
  EXPECT_EQ(wrapped.Text(), "scheduled: run job x: T — M — H");
  const UserError* found = FindUserError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Log, "log");
  EXPECT_EQ(found->Raw, "raw");
  // An error that carries no UserError gives null, so callers must check before using the result.
  EXPECT_EQ(FindUserError(Error("plain")), nullptr);
}

TEST(Diagnose, KnownPhrasesDecideTitleMessageAndHint) {
  struct Case {
    const char* name;
    std::string raw;
    std::string title;
    std::string message;
  };
  const std::string db = "C:\\dados\\empresa.fdb";
  // Matching ignores case and looks at the whole output, not one line. The last rows cover what
  // happens when no phrase fits: "cannot open backup file" becomes the message, with its "gbak:
  // ERROR:" prefix removed, while "cannot write /opt/Firebird/x.fbk" does not, because a line
  // containing "firebird" is taken for a version banner.
  const Case cases[] = {
      {"network path last line", "gbak: ERROR:I/O error\ngbak: ERROR:    The network path was not found.",
       "Caminho de rede não encontrado", "O serviço Firebird não conseguiu abrir: " + db},
      // Group 2 comes before group 4, whatever the order of the lines.
      {"open error beats network request",
       "Unable to complete network request to host \"x\".\nError while trying to open file",
       "Arquivo da base não encontrado", "O Firebird não encontrou: " + db},
      {"real gbak missing file",
       "gbak: ERROR:I/O error during \"open\" operation for file \"/tmp/fbt/nope.fdb\"\n"
       "gbak: ERROR:    Error while trying to open file\ngbak: ERROR:    No such file or directory\n"
       "gbak:Exiting before completion due to errors",
       "Arquivo da base não encontrado", "O Firebird não encontrou: " + db},
      {"wrong password",
       "gbak: ERROR:Your user name and password are not defined. Ask your database administrator to set up a "
       "Firebird login.\ngbak:Exiting before completion due to errors",
       "Usuário ou senha inválidos", "Não foi possível autenticar no Firebird."},
      {"upper case matches", "LOGIN FAILED", "Usuário ou senha inválidos",
       "Não foi possível autenticar no Firebird."},
      {"server down",
       "gbak: ERROR:Unable to complete network request to host \"localhost\".\n"
       "gbak: ERROR:    Failed to establish a connection.",
       "Não foi possível conectar", "O servidor Firebird não respondeu."},
      {"connection refused", "connection refused", "Não foi possível conectar",
       "O servidor Firebird não respondeu."},
      {"server stopped during the backup",
       "gbak:    writing domain RDB$9\ngbak: ERROR:Error reading data from the connection.\n"
       "gbak:Exiting before completion due to errors",
       "Não foi possível conectar", "O servidor Firebird não respondeu."},
      {"server shut down under an attachment", "gbak: ERROR:connection shutdown", "Não foi possível conectar",
       "O servidor Firebird não respondeu."},
      {"exec failure", "exec: \"gbak\": executable file not found in $PATH", "gbak não encontrado",
       "O utilitário de backup do Firebird não está instalado ou não está no PATH."},
      {"keyring", "keyring get \"fb/x/password\": secret not found in keyring", "Senha não configurada",
       "Salve a senha da conexão antes de testar."},
      // Unicode lower-casing: the accented capitals of a Portuguese message still match.
      {"accented capitals", "O SISTEMA NÃO PODE ENCONTRAR O ARQUIVO", "Arquivo da base não encontrado",
       "O Firebird não encontrou: " + db},
      {"first useful line",
       "gbak:gbak version LI-V3.0.11\ngbak: ERROR:cannot open backup file /x/w.fbk\n"
       "gbak:Exiting before completion due to errors",
       "Falha no teste de conexão", "cannot open backup file /x/w.fbk"},
      {"only banner and closing line",
       "gbak:gbak version LI-V3.0.11.33637 Firebird 3.0\ngbak:Exiting before completion",
       "Falha no teste de conexão", "O gbak respondeu, mas a conexão/backup de teste falhou."},
      {"useful line mentioning firebird", "cannot write /opt/Firebird/x.fbk", "Falha no teste de conexão",
       "O gbak respondeu, mas a conexão/backup de teste falhou."},
      {"empty output", "", "Falha no teste de conexão",
       "O gbak respondeu, mas a conexão/backup de teste falhou."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserError ue = FormatTestError(c.raw, db);
    EXPECT_EQ(ue.Title, c.title);
    EXPECT_EQ(ue.Message, c.message);
    // Known or not, a failure must leave the user with something to try next.
    EXPECT_FALSE(ue.Hint.empty());
  }
  // "x" matches no phrase, so this is the general hint, which sends the reader to the log.
  EXPECT_EQ(FormatTestError("x", db).Hint,
            "Revise host, porta, caminho da base e senha. Veja o log técnico abaixo.");
  EXPECT_EQ(FormatTestError("login failed", db).Hint,
            "Confira usuário, senha e plugin de autenticação (Srp256 / Legacy).");
}

// A restore's failures, as gbak words them, are about the target and the copy, not the source database.
TEST(Diagnose, RestoreFailures) {
  const std::string t = "/srv/novo.fdb";
  struct Case {
    // "failed to create database" closes several of these outputs, for a missing folder, a refused
    // permission, a wrong password and a server that is down. It cannot decide the title by
    // itself; the more specific line beside it does.
    std::string raw, title;
  } cases[] = {
      {"gbak: ERROR:    No such file or directory\ngbak: ERROR:failed to create database " + t,
       "Pasta de destino não encontrada"},
      {"gbak: ERROR:    Permission denied\ngbak: ERROR:failed to create database " + t,
       "Sem permissão para criar o banco"},
      {"Done with volume #0, \"x.fbk\"\tPress return to reopen that file\n\nERROR: Backup incomplete",
       "Cópia danificada ou incompleta"},
      {"gbak: ERROR:expected backup description record\ngbak:Exiting before completion due to errors",
       "Cópia danificada ou incompleta"},
      {"gbak: ERROR:I/O error during \"write\" operation for file \"" + t + "\"\n-No space left on device",
       "Disco cheio"},
      {"gbak: ERROR:Your user name and password are not defined.\ngbak: ERROR:failed to create database " + t,
       "Usuário ou senha inválidos"},
      {"gbak: ERROR:    Failed to establish a connection.\ngbak: ERROR:failed to create database " + t,
       "Não foi possível conectar"},
      {"gbak: ERROR:lock time-out on wait transaction\n-object " + t + " is in use", "Banco em uso"},
      {"gbak:gbak version LI-V3.0\ngbak: ERROR:something new\ngbak:Exiting before completion due to errors",
       "Falha na restauração"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    UserError ue = FormatRestoreError(c.raw, t);
    EXPECT_EQ(ue.Title, c.title);
    EXPECT_FALSE(ue.Message.empty());
    EXPECT_FALSE(ue.Hint.empty());
    // Blank space at the ends is removed and nothing else: the prefixes and noise lines skipped
    // for the message stay in the log.
    EXPECT_EQ(ue.Log, TrimSpace(c.raw));
  }
  EXPECT_EQ(FormatRestoreError("gbak: ERROR:Permission denied", t).Message, "O Firebird não pôde criar " + t + ".");
  // With no known phrase, the useful line is the message, without its gbak prefix.
  EXPECT_EQ(FormatRestoreError("gbak: ERROR:something new", t).Message, "something new");
  // The closing line counts as noise, so nothing useful remains and the fixed sentence is used.
  EXPECT_EQ(FormatRestoreError("gbak:Exiting before completion due to errors", t).Message,
            "O gbak terminou com erro ao restaurar.");
}

TEST(Diagnose, LogIsTheWholeTrimmedOutputAndRawIsCut) {
  std::string big(5000, 'x');
  UserError ue = FormatTestError("  \n" + big + "\n\n", "db");
  EXPECT_EQ(ue.Log, big);
  // Trimming comes before the cut, otherwise the two spaces and the line break in front would use
  // up three of the 800 places. The ellipsis is added after the 800.
  EXPECT_EQ(ue.Raw, std::string(800, 'x') + "…");
}

TEST(Diagnose, FirstUsefulLineSkipsNoise) {
  struct Case {
    std::string text, want;
  };
  // One prefix is removed, not two, as "gbak:gbak: nested prefix" shows. Usage text, switch names,
  // version banners and the closing line are passed over until a real line is found. The limit is
  // 180: a line of exactly that length stays whole, and one of 200 keeps its first 180 and gains
  // an ellipsis.
  const Case cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {"gbak: ERROR:  real problem  \nsecond", "real problem"},
      {"gbak:gbak: nested prefix", "gbak: nested prefix"},
      {"-user\n-password\nusage: gbak\n  Legal switches are:\nunknown switch \"-q\"\nFirebird 3.0\nreal",
       "real"},
      {"gbak:Exiting before completion due to errors\nlast", "last"},
      {"gbak:gbak version LI-V3\nx", "x"},
      {std::string(200, 'a'), std::string(180, 'a') + "…"},
      {std::string(180, 'a'), std::string(180, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(firstUsefulLine(c.text), c.want) << c.text;
}

TEST(Diagnose, SmallHelpers) {
  EXPECT_TRUE(looksLikeVersionOnly("gbak:gbak VERSION x"));
  // Any mention of the word is enough, even inside a path. A real error naming a Firebird folder
  // is therefore skipped as noise.
  EXPECT_TRUE(looksLikeVersionOnly("path under FIREBIRD folder"));
  EXPECT_FALSE(looksLikeVersionOnly("anything else"));
  EXPECT_TRUE(containsAny("abc", {"x", "bc"}));
  EXPECT_FALSE(containsAny("abc", {"x", "cb"}));
  // With nothing to look for, the answer is no.
  EXPECT_FALSE(containsAny("abc", {}));
  // The namespace is spelled out because POSIX has a truncate of its own, taking a path and a
  // length, which could also match a literal and a number.
  EXPECT_EQ(firebird::truncate("abc", 3), "abc");
  // The limit counts the text that is kept; the ellipsis comes on top of it.
  EXPECT_EQ(firebird::truncate("abcd", 3), "abc…");
  EXPECT_EQ(firebird::truncate("", 0), "");
}

TEST(Diagnose, UnicodeLowerCasingUsedForMatching) {
  struct Case {
    std::string in, want;
  };
  // Accented Latin, Greek and Cyrillic letters are covered, not just ASCII. The literals with the
  // invalid byte are built from two pieces because B and b are hex digits: written together, they
  // would be read as part of the \xff escape. The letters on both sides of that byte must still be
  // lowered.
  const Case cases[] = {
      {"ABC def", "abc def"},
      {"NÃO PODE ENCONTRAR O ARQUIVO", "não pode encontrar o arquivo"},
      {"ÉÇÕ ΑΒΓ ДЖ", "éçõ αβγ дж"},
      {std::string("A\xff") + "B", std::string("a\xff") + "b"},  // invalid bytes stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}
