// The test-destination and history subcommands, run as the real executable over a data folder of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "process/process.h"
#include "history/sqlite_store.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh data folder. APPDATA points to it in the test process, so config::Save
// writes there, and in the child, so the program reads the same files.
class CLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarnwell-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("APPDATA", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    fs::remove_all(dir_);
  }
  process::Output run(std::vector<std::string> args) {
    process::Command cmd;
    cmd.path = std::string(TARNWELL_BINARY_DIR) + "/cmd/tarnwell/tarnwell";
    cmd.args = std::move(args);
    cmd.env["APPDATA"] = dir_;
    // Fixes the zone so that the history's local times do not depend on the machine running the
    // test.
    cmd.env["TZ"] = "America/Sao_Paulo";
    process::Output out;
    // When Run reports an error, the output is taken from the buffer passed to it, so a test can
    // still look at the exit code and the texts.
    auto r = process::Run(Context::Background().WithTimeout(std::chrono::seconds(60)), cmd, &out);
    return r ? *r : out;
  }
  std::string dir_;
};

TEST_F(CLI, TestDestination) {
  config::File f;
  config::CloudProfile local;
  local.id = "pasta";
  local.provider = "local";
  local.base_path = dir_ + "/dest";
  config::CloudProfile blocked = local;
  blocked.id = "bloqueada";
  // Passes through "file", which is written below as a regular file. No folder can be created
  // under it, so this destination has to fail.
  blocked.base_path = dir_ + "/file/sub";
  config::CloudProfile s3;
  s3.id = "nuvem";
  s3.provider = "s3";
  s3.bucket = "b";
  // An endpoint that is no URL makes the cloud test fail with no bucket server set up.
  s3.endpoint = "not a url";
  f.cloud_profiles = {local, blocked, s3};
  // Goes to the folder SetUp put in APPDATA, and has to come before the first run, which looks the
  // profiles up by id.
  ASSERT_TRUE(config::Save(f));
  std::ofstream(dir_ + "/file") << "x";

  auto ok = run({"test-destination", "pasta"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("Pasta OK\n")) << ok.out;
  EXPECT_FALSE(fs::exists(dir_ + "/dest/.probe"));  // the test leaves nothing behind

  auto bad = run({"test-destination", "bloqueada"});
  EXPECT_EQ(bad.exitCode, 1);
  // Only the start and the end are compared; the text between them is left open and printed if a
  // check fails.
  EXPECT_TRUE(bad.out.starts_with("Falha no destino\ncriar pasta destino: ")) << bad.out;
  EXPECT_TRUE(bad.out.ends_with("Confira se a pasta existe e se o app tem permissão de escrita.\n"))
      << bad.out;

  auto cloud = run({"test-destination", "nuvem"});
  EXPECT_EQ(cloud.exitCode, 1);
  EXPECT_TRUE(cloud.out.ends_with("Confira endpoint, bucket, região e as chaves de acesso.\n")) << cloud.out;

  // An id that matches no profile is a failed run, 1; leaving the id out is wrong usage, 2.
  EXPECT_EQ(run({"test-destination", "nenhum"}).exitCode, 1);
  EXPECT_EQ(run({"test-destination"}).exitCode, 2);
}

TEST_F(CLI, History) {
  {
    // The store lives in this inner block so that it is destroyed, and the records are in place,
    // before the program opens the same folder.
    auto s = history::OpenSQLite(dir_ + "/Tarnwell");
    ASSERT_TRUE(s) << s.error().Text();
    Context bg = Context::Background();
    for (int i = 0; i < 3; i++) {
      history::RunRecord r;
      r.id = "run-" + std::to_string(i);
      // The middle run belongs to job b, the other two to a, which lets the filters below be told
      // apart from a plain cut by count.
      r.job_id = i == 1 ? "b" : "a";
      // A minute apart, so the order by time is definite. São Paulo is three hours behind UTC:
      // 02:30 on June 1 is shown as 23:30 on May 31.
      r.started_at = *ParseRFC3339("2026-06-01T02:30:00Z") + std::chrono::minutes(i);
      r.finished_at = r.started_at + std::chrono::milliseconds(12300);
      r.status = i == 2 ? history::RunStatus::FailedUpload : history::RunStatus::Success;
      r.size = 1000 + i;
      r.remote_key = "c/x" + std::to_string(i) + ".fbk";
      if (i == 2) r.error = "espaço insuficiente";
      ASSERT_TRUE((*s)->InsertRun(bg, r));
    }
  }
  // Times in the user's zone, sizes and statuses as the pages say them, under a header line.
  auto all = run({"history"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  // Newest first, the reverse of the order of insertion. The last column holds the error for the
  // failed run-2 and the remote key for the others; 12300 ms is shown as 12.3s.
  EXPECT_EQ(all.out,
            "início               execução  job  tipo    situação      tamanho  duração  cópia ou erro\n"
            "2026-05-31 23:32:00  run-2     a    backup  Falha upload  1002 B   12.3s    espaço insuficiente\n"
            "2026-05-31 23:31:00  run-1     b    backup  Sucesso       1001 B   12.3s    c/x1.fbk\n"
            "2026-05-31 23:30:00  run-0     a    backup  Sucesso       1000 B   12.3s    c/x0.fbk\n");
  // The limit keeps the newest run of the job: run-2 and not run-0, which also belongs to a.
  auto one = run({"history", "a", "--limit", "1"});
  EXPECT_EQ(one.out,
            "início               execução  job  tipo    situação      tamanho  duração  cópia ou erro\n"
            "2026-05-31 23:32:00  run-2     a    backup  Falha upload  1002 B   12.3s    espaço insuficiente\n");
  // The option also works with an equals sign and ahead of the job's name.
  EXPECT_NE(run({"history", "--limit=5", "b"}).out.find("run-1     b    backup  Sucesso"), std::string::npos);
  // A limit that is no number and a second job name are both wrong usage.
  EXPECT_EQ(run({"history", "--limit", "x"}).exitCode, 2);
  EXPECT_EQ(run({"history", "a", "b"}).exitCode, 2);
  // A job nobody saved and nothing recorded is the command's mistake, said plainly.
  auto nobody = run({"history", "nobody"});
  EXPECT_EQ(nobody.exitCode, 2);
  EXPECT_EQ(nobody.err, "erro: job \"nobody\" não encontrado\n");
  // Not even the header line is printed.
  EXPECT_EQ(nobody.out, "");
}

}  // namespace
}  // namespace tarnwell
