// The installer hand-over on Windows with real processes: ApplySetup writes the script and its launcher
// and starts the launcher through the system's cmd.exe; the launcher's start finds powershell.exe on
// PATH, here a stand-in (tests/windows/fake_powershell.cpp) that records how it was started. Then the
// same through tarnwell.exe itself: "Atualizar agora" from its pages' bridge, against an update channel
// in the test, and the program's own end with status 0.
// httplib brings winsock2.h, which must come before windows.h.
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "gui/bridge.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/wide_windows.h"
#include "process/process.h"
#include "support/recording_server.h"
#include "update/update.h"

namespace tarnwell::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string u8(const fs::path& p) {
  return platform::Narrow(p.wstring());
}

fs::path widePath(const std::string& utf8) {
  return fs::path(platform::Widen(utf8));
}

// A Linux path the build wrote in (the stand-in's folder, tarnwell.exe) as Wine's Windows path: drive Z:
// is the Linux root.
fs::path fromBuild(const std::string& p) {
  if (p.starts_with("/")) return widePath("Z:" + ReplaceAll(p, "/", "\\"));
  return widePath(p);
}

fs::path selfDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// How many names the file has.
DWORD linkCount(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? info.nNumberOfLinks : 0;
}

std::string readText(const fs::path& p) {
  auto r = platform::ReadFile(u8(p));
  return r ? *r : "";
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A variable of this process's environment (the one children inherit), put back at the end.
class EnvVar {
 public:
  EnvVar(const wchar_t* name, const std::wstring& value) : name_(name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::wstring v(n, L'\0');
      v.resize(GetEnvironmentVariableW(name, v.data(), n));
      old_ = v;
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~EnvVar() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

std::wstring envValue(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// What the stand-in recorded: which copy of it ran, its command line, then its arguments.
struct Record {
  std::string exe;
  std::string line;
  std::vector<std::string> args;
};
std::optional<Record> readRecord(const fs::path& p) {
  std::string text = readText(p);
  if (text.empty()) return std::nullopt;
  Record r;
  auto lines = Split(text, "\n");
  if (lines.size() < 2) return std::nullopt;
  r.exe = lines[0];
  r.line = lines[1];
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') r.args.emplace_back(l.substr(1, l.size() - 2));
  }
  return r;
}

// A temporary folder of the test's own, by default under a name beyond ASCII.
class TempDir {
 public:
  explicit TempDir(const std::wstring& prefix = L"tarnwell-atualização-") {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            (prefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path kFakePowerShell = fromBuild(TARNWELL_FAKE_POWERSHELL_DIR) / L"powershell.exe";

// The stand-in powershell.exe comes first on PATH; the system's cmd.exe runs the launcher in the system
// folder, where no powershell.exe lies, so its start finds ours on PATH. Copies of it planted in this
// process's current folder and beside the launcher, which a search would meet first, must not be the
// ones started.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path here = tmp.path() / L"pasta atual";
    fs::create_directories(here);
    fs::copy_file(kFakePowerShell, here / L"powershell.exe");
    wchar_t buf[MAX_PATH];
    oldDir_ = std::wstring(buf, GetCurrentDirectoryW(MAX_PATH, buf));
    ASSERT_TRUE(SetCurrentDirectoryW(here.c_str()));
  }
  void TearDown() override { SetCurrentDirectoryW(oldDir_.c_str()); }
  // A copy beside the files ApplySetup writes.
  void plantIn(const fs::path& dir) {
    fs::copy_file(kFakePowerShell, dir / L"powershell.exe", fs::copy_options::overwrite_existing);
  }

  TempDir tmp;
  EnvVar path{L"PATH", kFakePowerShell.parent_path().wstring() + L";" + envValue(L"PATH")};

 private:
  std::wstring oldDir_;
};

const std::string kLauncher =
    "@echo off\r\n"
    "start \"TarnwellUpdate\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -File "
    "\"%~dp0tarnwell-apply-update.ps1\"\r\n";

// Folders whose names cmd.exe, the batch file and PowerShell each read their own way.
TEST_F(HandOver, TheLauncherStartsPowerShellOnTheScript) {
  TempDir plain(L"tarnwell-updates-");
  struct Case {
    std::string name;
    fs::path dir;
  } cases[] = {
      {"plain", plain.path()},
      {"space, accent and quote", tmp.path() / L"atualização d'O Brien"},
      // Not "%": Wine's cmd.exe takes a lone one out of what %~dp0 gives, Windows' does not look again.
      {"typographic quote and cmd's own characters", tmp.path() / L"O\u2019Brien & (1) ^ ;,="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path& dir = c.dir;
    fs::create_directories(dir);
    fs::path setup = dir / L"Tarnwell-Setup.exe";
    ASSERT_TRUE(platform::WriteFileAtomic(u8(setup), "MZ", 0644));
    plantIn(dir);
    // Left by an earlier update: replaced, not appended to.
    ASSERT_TRUE(platform::WriteFileAtomic(u8(dir / kScriptFile), "velho\n", 0644));
    ASSERT_TRUE(platform::WriteFileAtomic(u8(dir / kLauncherFile), "velho\r\n", 0644));
    fs::path record = tmp.path() / (L"record-" + std::to_wstring(&c - cases) + L".txt");
    EnvVar log(L"TARNWELL_FAKE_POWERSHELL_LOG", record.wstring());

    auto st = ApplySetup(u8(setup));
    ASSERT_TRUE(st) << st.error().Text();

    std::string script = readText(dir / kScriptFile);
    EXPECT_EQ(script, scriptFileText(buildUpdateScript(GetCurrentProcessId(), u8(setup), u8(selfDir()))));
    std::string named = u8(setup) + u8(selfDir());
    bool ascii = std::all_of(named.begin(), named.end(), [](char ch) { return (unsigned char)ch < 0x80; });
    EXPECT_EQ(script.starts_with("\xEF\xBB\xBF"), !ascii);
    EXPECT_EQ(script.find('\r'), std::string::npos);
    EXPECT_TRUE(script.ends_with("Log 'update done'\n"));
    EXPECT_EQ(readText(dir / kLauncherFile), kLauncher);

    std::optional<Record> r;
    ASSERT_TRUE(waitFor([&] { return (r = readRecord(record)).has_value(); }, 60s))
        << "the stand-in powershell.exe was not started";
    std::string scriptPath = u8(dir / kScriptFile);
    EXPECT_TRUE(fs::equivalent(widePath(r->exe), kFakePowerShell)) << "started: " << r->exe;
    EXPECT_EQ(r->args,
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", scriptPath}))
        << r->line;
  }
}

// Links planted at the two names (by whatever else can write in the download folder) are replaced by the
// files, not written through to the file they share. Hard links: Wine's CreateSymbolicLinkW makes none.
TEST_F(HandOver, PlantedLinksAreReplacedNotWrittenThrough) {
  fs::path setup = tmp.path() / L"Tarnwell-Setup.exe";
  ASSERT_TRUE(platform::WriteFileAtomic(u8(setup), "MZ", 0644));
  fs::path victim = tmp.path() / L"alvo.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(u8(victim), "intacto", 0644));
  for (auto name : {kScriptFile, kLauncherFile}) {
    fs::path link = tmp.path() / platform::Widen(name);
    ASSERT_TRUE(CreateHardLinkW(link.c_str(), victim.c_str(), nullptr)) << platform::LastError().Text();
  }
  ASSERT_EQ(linkCount(victim), 3u);
  EnvVar log(L"TARNWELL_FAKE_POWERSHELL_LOG", (tmp.path() / L"record.txt").wstring());
  auto st = ApplySetup(u8(setup));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(readText(victim), "intacto");
  EXPECT_EQ(linkCount(victim), 1u);
  EXPECT_EQ(readText(tmp.path() / platform::Widen(kLauncherFile)), kLauncher);
  // The launcher ran: waited for, so that it is not still starting when the folder is removed.
  EXPECT_TRUE(waitFor([&] { return readRecord(tmp.path() / L"record.txt").has_value(); }, 60s));
}

TEST_F(HandOver, EachFailureStopsTheHandOver) {
  fs::path setup = tmp.path() / L"Tarnwell-Setup.exe";
  ASSERT_TRUE(platform::WriteFileAtomic(u8(setup), "MZ", 0644));
  struct Case {
    std::string name;
    std::wstring setup;
    std::wstring folderAt;  // a folder where a file must go
    std::string error;      // how the error begins
  } cases[] = {
      {"no installer", L"Tarnwell-Setup-2.exe", L"", "setup não encontrado: "},
      {"the script cannot be written", L"Tarnwell-Setup.exe", platform::Widen(kScriptFile),
       "gravar script de update: "},
      {"the launcher cannot be written", L"Tarnwell-Setup.exe", platform::Widen(kLauncherFile),
       "gravar launcher de update: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto name : {kScriptFile, kLauncherFile}) fs::remove_all(tmp.path() / platform::Widen(name));
    if (!c.folderAt.empty()) fs::create_directories(tmp.path() / c.folderAt / L"dentro");
    auto st = ApplySetup(u8(tmp.path() / c.setup));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    // Nothing past the failed step: no launcher to start.
    if (c.folderAt.empty() || c.folderAt == platform::Widen(kScriptFile)) {
      EXPECT_FALSE(fs::exists(tmp.path() / platform::Widen(kLauncherFile)));
    }
    if (c.folderAt.empty()) {
      EXPECT_FALSE(fs::exists(tmp.path() / platform::Widen(kScriptFile)));
    }
  }
}

// tarnwell.exe --headless, its pages' "Atualizar agora" sent through its bridge with its token: it checks
// the channel, downloads and proves the installer, hands over to the script and ends itself with status 0.
TEST_F(HandOver, TarnwellEndsItselfAfterApplyUpdate) {
  std::string installer(200000, '\0');
  for (size_t i = 0; i < installer.size(); ++i) installer[i] = char((i * 131 + i / 7) & 0xff);
  const std::string sha = platform::HexOf(platform::Digest(platform::HashAlgo::Sha256, installer));
  testenv::RecordingServer channel;
  channel.Answer("GET /latest.json", 200,
                 "{\"version\": \"99.0.0\", \"channel\": \"stable\", \"windows\": {\"setup_url\": \"" +
                     channel.URL() + "/dl/Tarnwell-Setup-99.0.0.exe?assinatura=1\", \"sha256\": \"" + sha +
                     "\"}}");
  channel.Answer("GET /dl/Tarnwell-Setup-99.0.0.exe", 200, installer, "application/octet-stream");

  fs::path appdata = tmp.path() / L"appdata";
  fs::path temp = tmp.path() / L"temp do João d'Ávila";
  fs::create_directories(temp / L"tarnwell-updates");
  plantIn(temp / L"tarnwell-updates");
  fs::create_directories(appdata / L"Tarnwell");
  ASSERT_TRUE(
      platform::WriteFileAtomic(u8(appdata / L"Tarnwell" / L"config.yaml"),
                                "app:\n    check_updates: false\n    update_base_url: \"" + channel.URL() +
                                    "\"\nfirebird_profiles: []\ncloud_profiles: []\nbackup_jobs: []\n",
                                0600));
  fs::path record = tmp.path() / L"record.txt";
  fs::path exe = fromBuild(TARNWELL_EXE);

  // Ends the program should it not end by itself: the wait below then fails instead of hanging.
  Context ctx = Context::Background().WithTimeout(120s);
  process::Command cmd{.path = u8(exe),
                       .args = {"--headless"},
                       .env = {{"APPDATA", u8(appdata)},
                               {"LOCALAPPDATA", u8(tmp.path() / L"localappdata")},
                               {"TEMP", u8(temp)},
                               {"TMP", u8(temp)},
                               {"TARNWELL_FAKE_POWERSHELL_LOG", u8(record)}},
                       .mergeStderr = true};
  auto app = process::Process::Start(ctx, cmd);
  ASSERT_TRUE(app) << app.error().Text();
  std::mutex mu;
  std::string output;
  std::thread reader([&] {
    (*app)->ReadOutputs([&](bool, std::string_view chunk) {
      std::lock_guard lock(mu);
      output.append(chunk);
    });
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return output;
  };
  std::smatch m;
  std::regex address(R"(Tarnwell em http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z]+))");
  bool ready = waitFor(
      [&] {
        std::string out = seen();
        return std::regex_search(out, m, address);
      },
      90s);
  // The page's call, as the bridge takes it: its token in the header. Checked once the program is gone.
  std::optional<httplib::Result> answer;
  if (ready) {
    std::string out = seen();
    std::regex_search(out, m, address);
    httplib::Client bridge("127.0.0.1", std::stoi(m[1].str()));
    bridge.set_read_timeout(90, 0);
    std::string body = "{\"method\": \"" + std::string(gui::kServiceName) + ".ApplyUpdate\", \"args\": []}";
    answer = bridge.Post("/call", {{"X-Tarnwell-Token", m[2].str()}}, body, "application/json");
  }
  auto ended = (*app)->Wait();
  reader.join();
  ASSERT_TRUE(ready) << "no address on the program's output:\n" << output;
  ASSERT_TRUE(*answer) << "no answer from the bridge: " << httplib::to_string(answer->error()) << "\n"
                       << output;
  EXPECT_EQ((*answer)->status, 200) << (*answer)->body;
  EXPECT_TRUE(ended) << ended.error().Text() << "\n" << output;
  EXPECT_EQ((*app)->ExitCode(), 0) << output;

  // The installer was fetched once and saved under the name before "?", with the hand-over beside it.
  std::vector<std::string> asked;
  for (const auto& r : channel.Requests()) asked.push_back(r.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"/latest.json", "/dl/Tarnwell-Setup-99.0.0.exe"}));
  fs::path folder = temp / L"tarnwell-updates";
  fs::path setup = folder / L"Tarnwell-Setup-99.0.0.exe";
  EXPECT_TRUE(readText(setup) == installer) << "the saved installer differs from the served one";
  std::string script = readText(folder / kScriptFile);
  EXPECT_NE(script.find("\n$pidToWait = " + std::to_string((*app)->Pid()) + "\n"), std::string::npos)
      << script;
  EXPECT_NE(script.find("\n$setup = '" + ReplaceAll(u8(setup), "'", "''") + "'\n"), std::string::npos)
      << script;
  EXPECT_NE(script.find("\n$dest = '" + u8(exe.parent_path()) + "'\n"), std::string::npos) << script;
  EXPECT_EQ(readText(folder / kLauncherFile), kLauncher);

  std::optional<Record> r;
  ASSERT_TRUE(waitFor([&] { return (r = readRecord(record)).has_value(); }, 60s))
      << "the stand-in powershell.exe was not started";
  EXPECT_TRUE(fs::equivalent(widePath(r->exe), kFakePowerShell)) << "started: " << r->exe;
  EXPECT_EQ(r->args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                               u8(folder / kScriptFile)}));
}

}  // namespace
}  // namespace tarnwell::update
