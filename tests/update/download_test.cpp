// The installer's download and the hand-over script's text; built for Linux (libcurl) and for Windows
// (WinHTTP, under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "support/recording_server.h"
#include "support/testenv.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "update/update.h"

namespace tarnwell::update {
namespace {

using testenv::RecordingServer;
namespace fs = std::filesystem;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testenv::makeTempDir().string();
    for (size_t i = 0; i < 300000; ++i) payload_ += static_cast<char>((i * 7919 + i / 13) & 0xff);
    hash_ = platform::HexOf(platform::Digest(platform::HashAlgo::Sha256, payload_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    return out;
  }
  std::string folder() const { return dir_ + "/tarnwell-updates"; }
  void serve() {
    srv.On("GET /dl/Tarnwell-Setup-1.4.0.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");
    });
  }

  std::string dir_, payload_, hash_;
  // Declared after the strings, so it is destroyed before them: the route handlers read payload_
  // through this.
  RecordingServer srv;
};

TEST(SetupFileName, FromTheAddress) {
  // The query is cut before the last segment is taken, otherwise "?sig=abc/def" would give "def".
  // A trailing slash is dropped, a backslash also separates, and percent escapes stay as written.
  // An empty, "." or ".." result falls back to the default name, as in "/dl/../?x=1".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/dl/Tarnwell-Setup-1.4.0.exe?sig=abc/def", "Tarnwell-Setup-1.4.0.exe"},
      {"https://h/dl/setup.exe", "setup.exe"},
      {"https://h/dl/", "dl"},
      {"https://h/a%20b.exe", "a%20b.exe"},
      {"C:\\pub\\setup.exe", "setup.exe"},
      {"", "Tarnwell-Setup.exe"},
      {"/", "Tarnwell-Setup.exe"},
      {"https://h/dl/.", "Tarnwell-Setup.exe"},
      {"https://h/dl/..", "Tarnwell-Setup.exe"},
      {"https://h/dl/../?x=1", "Tarnwell-Setup.exe"},
      {"?only=query", "Tarnwell-Setup.exe"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(setupFileName(url), want) << url;
}

TEST_F(Download, GoodHash) {
  serve();
  // Case, a leading 0x and blanks around the expected hash do not matter.
  std::string expected = "  0x" + hash_ + " \n";
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expected.replace(expected.find("0X"), 2, "0x");
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/Tarnwell-Setup-1.4.0.exe?token=1", expected, folder());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(fs::path(*p), fs::path(folder()) / "Tarnwell-Setup-1.4.0.exe");
  EXPECT_EQ(platform::ReadFile(*p).value(), payload_);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/dl/Tarnwell-Setup-1.4.0.exe");
  EXPECT_EQ(reqs[0].Header("user-agent"), "Tarnwell-Updater");
}

TEST_F(Download, WrongOrMissingHashRemovesTheFile) {
  serve();
  // As long as a real digest, so only its value is wrong and the comparison itself has to reject
  // it.
  std::string wrong(64, 'a');
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/Tarnwell-Setup-1.4.0.exe", wrong, folder());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "SHA-256 não confere (esperado " + wrong + ", obtido " + hash_ + ")");
  EXPECT_TRUE(files().empty());
  // A blank hash trims to nothing and counts as a mismatch; it does not switch the check off.
  auto none = DownloadSetup(nullptr, srv.URL() + "/dl/Tarnwell-Setup-1.4.0.exe", "  ", folder());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "SHA-256 não confere (esperado , obtido " + hash_ + ")");
  EXPECT_TRUE(files().empty());
}

TEST_F(Download, ConnectionCutHalfWayRemovesTheFile) {
  srv.On("GET /dl/cut.exe", [this](const httplib::Request&, httplib::Response& res) {
    // Announces all 300000 bytes, so the client can tell that the body ended early.
    res.set_content_provider(payload_.size(), "application/octet-stream",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call has offset 0 and sends 150000 bytes; the second
                               // has offset 150000, reaches the limit and ends the transfer.
                               if (offset >= payload_.size() / 2) return false;  // drop the connection
                               sink.write(payload_.data() + offset, payload_.size() / 2);
                               return true;
                             });
  });
  // The expected hash is the right one for the full payload, so the failure has to come from the
  // transfer.
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/cut.exe", hash_, folder());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("gravar setup: ")) << p.error().Text();
  EXPECT_TRUE(files().empty());
}

TEST_F(Download, CancelledHalfWayRemovesTheFile) {
  Context ctx = Context::Background().WithCancel();
  // Shared, not on this stack: the server's writer may still be stalling after the test body ended.
  auto over = std::make_shared<std::atomic<bool>>(false);
  srv.On("GET /dl/slow.exe", [this, over](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(payload_.size(), "application/octet-stream",
                             [this, over](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {  // stall until the client gave up
                                 // 500 waits of 10 ms hold the connection for at least 5 seconds
                                 // unless the flag ends them sooner. The 4 second limit below
                                 // therefore tells a cancelled download from one the server
                                 // dropped.
                                 for (int i = 0; i < 500 && !*over; ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 return false;
                               }
                               // A first piece of 1000 bytes gets the body under way before the
                               // stall.
                               sink.write(payload_.data(), 1000);
                               return true;
                             });
  });
  // Cancelled once the installer file has been started.
  std::jthread canceller([&](std::stop_token st) {
    while (!st.stop_requested() && files().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel();
  });
  auto begin = std::chrono::steady_clock::now();  // well before the server would give up
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/slow.exe", hash_, folder(), ctx);
  *over = true;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "gravar setup: context canceled");
  EXPECT_TRUE(files().empty());
}

TEST_F(Download, RefusedAnswersCreateNoFile) {
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/missing.exe", hash_, folder());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "download HTTP 404");
  EXPECT_TRUE(files().empty());

  std::string gone;
  {
    // The inner scope destroys this server before its address is used, so the request fails to
    // connect and gets no HTTP status.
    RecordingServer g;
    gone = g.URL();
  }
  auto down = DownloadSetup(nullptr, gone + "/x.exe", hash_, folder());
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Text().starts_with("download: ")) << down.error().Text();
  EXPECT_TRUE(files().empty());
}

TEST_F(Download, OnlyOverHTTPSOrLoopback) {
  // The second address is loopback but still refused: a local host does not excuse a scheme other
  // than HTTP or HTTPS.
  for (std::string url : {"http://example.com/Tarnwell-Setup.exe", "ftp://127.0.0.1/x.exe"}) {
    auto p = DownloadSetup(nullptr, url, hash_, folder());
    ASSERT_FALSE(p.has_value()) << url;
    EXPECT_EQ(p.error().Text(), "download: a atualização só pode vir de um endereço https") << url;
  }
  srv.On("GET /dl/moved.exe", [](const httplib::Request&, httplib::Response& res) {
    // The first address is accepted, so the refusal must come from checking the redirect target as
    // well.
    res.set_redirect("http://example.com/Tarnwell-Setup.exe");
  });
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/moved.exe", hash_, folder());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "download: a atualização só pode vir de um endereço https");
  EXPECT_TRUE(files().empty());
}

TEST_F(Download, DotDotNameStaysInTheFolder) {
  // curl folds "/dl/.." to "/" on the wire; the saved name must still not climb out of the folder.
  srv.On("GET /", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload_, "application/octet-stream");
  });
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/..", hash_, folder());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(fs::path(*p), fs::path(folder()) / "Tarnwell-Setup.exe");
  EXPECT_EQ(files(), std::vector<std::string>{"Tarnwell-Setup.exe"});
  EXPECT_FALSE(fs::exists(dir_ + "/Tarnwell-Setup.exe"));
}

TEST_F(Download, FolderThatCannotBeMade) {
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ + "/plain", "x", 0644));
  auto p = DownloadSetup(nullptr, srv.URL() + "/dl/x.exe", hash_, dir_ + "/plain/sub");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("mkdir ")) << p.error().Text();
  EXPECT_TRUE(srv.Requests().empty());
}

#ifndef _WIN32
// The Windows hand-over is apply_windows_test.cpp's.
TEST_F(Download, ApplySetupIsWindowsOnly) {
  auto missing = ApplySetup(dir_ + "/nope.exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("setup não encontrado: ")) << missing.error().Text();
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ + "/Tarnwell-Setup.exe", "MZ", 0644));
  auto st = ApplySetup(dir_ + "/./Tarnwell-Setup.exe");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "instalação automática disponível apenas no Windows");
  EXPECT_FALSE(fs::exists(dir_ + "/tarnwell-apply-update.ps1"));
  EXPECT_FALSE(fs::exists(dir_ + "/tarnwell-apply-update.cmd"));
}

#endif

TEST(UpdateScript, Text) {
  // Both paths hold an apostrophe, which a single-quoted PowerShell literal needs doubled: O'Brien
  // becomes O''Brien.
  std::string setup = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\tarnwell-updates\\Tarnwell-Setup.exe";
  std::string dest = "C:\\Program Files\\Tarnwell's";
  std::string s = buildUpdateScript(4242, setup, dest);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  EXPECT_TRUE(s.starts_with("$ErrorActionPreference = 'Continue'\n"
                            "$log = Join-Path $env:TEMP 'Tarnwell-update.log'\n"
                            "function Log([string]$m) { Add-Content -Path $log -Value ((Get-Date -Format o) + ' ' + "
                            "$m) }\n"
                            "Log 'update start'\n"));
  for (std::string want : {
           "$pidToWait = 4242\n",
           "$setup = 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\tarnwell-updates\\Tarnwell-Setup.exe'\n",
           "$dest = 'C:\\Program Files\\Tarnwell''s'\n",
           "$exeName = 'Tarnwell'\n",
           "Log ('wait pid=' + $pidToWait + ' setup=' + $setup + ' dest=' + $dest)\n",
           "for ($i = 0; $i -lt 120; $i++) {\n",
           "  Start-Sleep -Milliseconds 500\n",
           "  Log ('still running: ' + (($left | ForEach-Object { $_.Id }) -join ','))\n",
           "  $argLine = '/S /D=' + $dest\n",
           "Start-Process -FilePath $setup -ArgumentList $argLine -PassThru -Wait -WindowStyle Hidden",
           "$app = Join-Path $dest 'Tarnwell.exe'\n",
       }) {
    EXPECT_NE(s.find(want), std::string::npos) << want;
  }
  // The log lines come in the order of the hand-over.
  size_t at = 0;
  for (std::string step : {"'update start'", "'pid gone'", "'still running: '", "Start-Sleep -Seconds 3",
                           "'starting setup'", "'setup exit='", "'setup error: '", "Start-Sleep -Seconds 2",
                           "'starting app '", "'app started'", "'app start error: '", "'app missing: '",
                           "'update done'"}) {
    // Searching from the previous match makes this a test of order: a step found only earlier in
    // the text gives npos.
    size_t pos = s.find(step, at);
    ASSERT_NE(pos, std::string::npos) << step;
    at = pos;
  }
  EXPECT_TRUE(s.ends_with("Log 'update done'\n"));
  // Every single quote in the script pairs up: the paths cannot end a literal early.
  for (const auto& line : Split(s, "\n")) {
    // The setup line has two outer quotes and two from O''Brien, four in all; an undoubled
    // apostrophe would leave three.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\'') % 2, 0) << line;
  }
}

// A PowerShell literal read back by PowerShell's rule: a single quote, or a typographic one, ends it
// unless another follows, and the pair stands for the second.
std::optional<std::string> psLiteral(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.substr(prefix.size()).starts_with("'")) return std::nullopt;
  std::string_view rest = line.substr(prefix.size() + 1);
  auto quoteAt = [&](size_t i) -> size_t {  // the quote's length in bytes at i, or 0
    if (rest.compare(i, 1, "'") == 0) return 1;
    for (std::string_view q : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
      if (rest.compare(i, q.size(), q) == 0) return q.size();
    }
    return 0;
  };
  std::string out;
  for (size_t i = 0; i < rest.size();) {
    size_t q = quoteAt(i);
    if (q == 0) {
      out += rest[i++];
      continue;
    }
    size_t next = quoteAt(i + q);
    if (next == 0) return i + q == rest.size() ? std::optional(out) : std::nullopt;  // nothing may follow
    out.append(rest.substr(i + q, next));
    i += q + next;
  }
  return std::nullopt;  // never closed
}

// Paths with quotes of every kind PowerShell knows, and what is special only outside single quotes,
// reach the script's variables whole.
TEST(UpdateScript, PathsReachPowerShellWhole) {
  struct Case {
    std::string path;
    std::string literal;  // as the script writes it
  } cases[] = {
      {"C:\\Users\\O'Brien\\Temp\\Tarnwell-Setup.exe", "'C:\\Users\\O''Brien\\Temp\\Tarnwell-Setup.exe'"},
      {"C:\\fim'", "'C:\\fim'''"},
      {"'", "''''"},
      {"C:\\Users\\O\u2019Brien", "'C:\\Users\\O\u2019\u2019Brien'"},
      {"\u2018a\u201Ab\u201B", "'\u2018\u2018a\u201A\u201Ab\u201B\u201B'"},
      {"C:\\pasta ção\\$env:TEMP\\`n\\\"x\"", "'C:\\pasta ção\\$env:TEMP\\`n\\\"x\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string s = buildUpdateScript(7, c.path, c.path + "\\dest");
    std::string setupLine, destLine;
    for (const auto& line : Split(s, "\n")) {
      if (line.starts_with("$setup = ")) setupLine = line;
      if (line.starts_with("$dest = ")) destLine = line;
    }
    EXPECT_EQ(setupLine, "$setup = " + c.literal);
    EXPECT_EQ(psLiteral(setupLine, "$setup = "), c.path);
    EXPECT_EQ(psLiteral(destLine, "$dest = "), c.path + "\\dest");
  }
}

// Windows PowerShell reads a script without a byte order mark in the ANSI code page: one goes before a
// text beyond ASCII, and only then.
TEST(UpdateScript, FileText) {
  std::string ascii = buildUpdateScript(1, "C:\\Temp\\Tarnwell-Setup.exe", "C:\\Tarnwell");
  EXPECT_EQ(scriptFileText(ascii), ascii);
  std::string accented = buildUpdateScript(1, "C:\\Users\\João\\Tarnwell-Setup.exe", "C:\\Tarnwell");
  EXPECT_EQ(scriptFileText(accented), "\xEF\xBB\xBF" + accented);
}

// The launcher names the script through its own folder (%~dp0), so its text stays ASCII whatever the
// folder is called: cmd.exe reads a batch file in the console's code page.
TEST(UpdateScript, Launcher) {
  EXPECT_EQ(buildLauncher(kScriptFile),
            "@echo off\r\n"
            "start \"TarnwellUpdate\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -File "
            "\"%~dp0tarnwell-apply-update.ps1\"\r\n");
}

}  // namespace
}  // namespace tarnwell::update
