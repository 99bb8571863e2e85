// An incremental chain made by hand with the real nbackup: a database on the test server, rows changed
// between levels 0, 1 and 2, each level written to a file; what each point of the chain holds, to compare
// a restore with.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/table_counts.h"
#include "process/process.h"
#include "support/testenv.h"

namespace tarnwell::testenv {

struct ChainPoint {
  std::string file;         // the level's .nbk
  backup::TableMap counts;  // what the database held when it was made
  std::string items;        // ITEMS as "id:v,…" in id order
};

class NbkChain {
 public:
  // The database is made in the demo database's folder (the server's), under a name of this process.
  NbkChain() {
    namespace fs = std::filesystem;
    path_ = (fs::path(Env("TARNWELL_TEST_FB_DATABASE")).parent_path() /
             ("nbk-chain-" + std::to_string(::getpid()) + "-" + std::to_string(::rand()) + ".fdb"))
                .string();
  }
  ~NbkChain() {
    if (made_) (void)isql(dsn(), "DROP DATABASE;");
  }
  NbkChain(const NbkChain&) = delete;
  NbkChain& operator=(const NbkChain&) = delete;

  // Levels 0, 1 and 2 into dir, with rows changed before each (an empty table at level 0 included).
  std::vector<ChainPoint> Make(const std::string& dir) {
    std::vector<ChainPoint> out;
    const std::string create =
        "CREATE DATABASE '" + dsn() + "' USER '" + Env("TARNWELL_TEST_FB_USER") + "';\n" +
        "CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(20));\n"
        "CREATE TABLE NOTES (ID INTEGER NOT NULL PRIMARY KEY, BODY BLOB SUB_TYPE TEXT);\n"
        "COMMIT;\n"
        "INSERT INTO ITEMS VALUES (1, 'um'); INSERT INTO ITEMS VALUES (2, 'dois');\n"
        "INSERT INTO ITEMS VALUES (3, 'três'); COMMIT;\n";
    if (!isql("", create)) return out;
    made_ = true;
    if (!level(dir, 0, {{"ITEMS", 3}, {"NOTES", 0}}, "1:um,2:dois,3:três", out)) return out;
    (void)isql(dsn(),
               "INSERT INTO ITEMS VALUES (4, 'quatro'); INSERT INTO ITEMS VALUES (5, 'cinco');\n"
               "UPDATE ITEMS SET V = 'UM' WHERE ID = 1;\n"
               "INSERT INTO NOTES VALUES (1, 'nota'); INSERT INTO NOTES VALUES (2, 'outra'); COMMIT;\n");
    if (!level(dir, 1, {{"ITEMS", 5}, {"NOTES", 2}}, "1:UM,2:dois,3:três,4:quatro,5:cinco", out)) return out;
    (void)isql(dsn(),
               "DELETE FROM ITEMS WHERE ID = 2; UPDATE ITEMS SET V = 'TRÊS' WHERE ID = 3;\n"
               "INSERT INTO ITEMS VALUES (6, 'seis'); COMMIT;\n");
    (void)level(dir, 2, {{"ITEMS", 5}, {"NOTES", 2}}, "1:UM,3:TRÊS,4:quatro,5:cinco,6:seis", out);
    return out;
  }

  // A further backup of the same database at level, into file (a level 0 starts another chain).
  bool Backup(int lvl, const std::string& file) {
    process::Output out;
    auto r =
        process::Run(Context::Background(),
                     {.path = "nbackup",
                      .args = {"-U", Env("TARNWELL_TEST_FB_USER"), "-B", std::to_string(lvl), path_, file},
                      .env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}}},
                     &out);
    EXPECT_TRUE(r) << out.out << out.err;
    return bool(r);
  }

  // ITEMS of a database file on this machine as "id:v,…", read through the embedded engine.
  static std::string Items(const std::string& file) {
    auto out = isql(file,
                    "SET HEADING OFF;\nSELECT CAST(LIST(ID || ':' || V, ',') AS VARCHAR(2000)) FROM (SELECT "
                    "ID, V FROM ITEMS ORDER BY ID);\n");
    std::string text = out.value_or("");
    text.erase(0, text.find_first_not_of(" \r\n\t"));
    text.erase(text.find_last_not_of(" \r\n\t") + 1);
    return text;
  }

  // A script through isql-fb (db empty: the script names its database itself); its output, or nullopt.
  static std::optional<std::string> isql(const std::string& db, const std::string& sql) {
    static int n = 0;
    std::string script = std::filesystem::temp_directory_path().string() + "/nbk-chain-" +
                         std::to_string(::getpid()) + "-" + std::to_string(++n) + ".sql";
    std::ofstream(script) << sql;
    std::vector<std::string> a = {"-q", "-bail", "-user", Env("TARNWELL_TEST_FB_USER"), "-i", script};
    if (!db.empty()) a.push_back(db);
    process::Output out;
    auto r = process::Run(
        Context::Background(),
        {.path = "isql-fb", .args = a, .env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}}}, &out);
    std::filesystem::remove(script);
    EXPECT_TRUE(r) << out.out << out.err;
    if (!r) return std::nullopt;
    return r->out;
  }

 private:
  std::string dsn() const {
    return Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":" + path_;
  }

  bool level(const std::string& dir, int lvl, backup::TableMap counts, std::string items,
             std::vector<ChainPoint>& out) {
    std::string file = dir + "/chain.n" + std::to_string(lvl) + ".nbk";
    if (!Backup(lvl, file)) return false;
    out.push_back({file, std::move(counts), std::move(items)});
    return true;
  }

  std::string path_;
  bool made_ = false;
};

}  // namespace tarnwell::testenv
