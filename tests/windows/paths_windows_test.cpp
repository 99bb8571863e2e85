// Folders named with accents on Windows, through the program's own code: the configuration in a data
// folder under such a name, the run history, the local destination and a stored name from a path template.
// The names are read back through the system's wide API (FindFirstFileW), not through the code under test,
// and must be the UTF-8 given, not its bytes read in the ANSI code page ("ProduÃ§Ã£o").
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fspath.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "history/sqlite_store.h"
#include "pathlayout/pathlayout.h"
#include "platform/env.h"
#include "storage/destination.h"
#include "storage/local.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// UTF-16 and UTF-8 by the system's own converter, independent of the helpers under test.
std::string utf8(std::wstring_view w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring utf16(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
  return w;
}

// The names in a folder, as the system lists them, in UTF-8; sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((utf16(dir) + L"\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring_view name(d.cFileName);
    if (name != L"." && name != L"..") out.push_back(utf8(name));
  } while (FindNextFileW(h, &d));
  FindClose(h);
  std::sort(out.begin(), out.end());
  return out;
}

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(utf16(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A fresh folder under the temporary folder whose own name needs UTF-16; made and removed with W calls.
struct Root {
  std::string path;
  Root() {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    std::wstring p = std::wstring(tmp, n) + L"tarnwell-paths-\u00e7\u00e3o-\u00fc-" +
                     std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    EXPECT_TRUE(CreateDirectoryW(p.c_str(), nullptr));
    path = utf8(p);
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(fs::path(utf16(path)), ec);
  }
};

// Sets a variable for the life of the object through the wide environment (what GetEnvironmentVariableW
// and a child process see).
class WideEnv {
 public:
  WideEnv(const wchar_t* name, const std::string& value) : name_(name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::wstring v(n, L'\0');
      v.resize(GetEnvironmentVariableW(name, v.data(), n));
      old_ = v;
    }
    _wputenv_s(name, utf16(value).c_str());
  }
  ~WideEnv() { _wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

TEST(PathText, GoesBothWaysAsUTF8) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"runs.db", L"runs.db"},
      {"Produ\xC3\xA7\xC3\xA3o", L"Produ\u00e7\u00e3o"},
      {"C:\\dados \xC3\xBC\\hist\xC3\xB3rico", L"C:\\dados \u00fc\\hist\u00f3rico"},
      {"\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.fbk", L"\u65e5\u672c/\U0001F600.fbk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathOf(c.utf8).native(), c.wide) << c.utf8;
    EXPECT_EQ(UTF8Of(fs::path(c.wide)), c.utf8) << c.utf8;
  }
  // Text that is not UTF-8 and a name that is not UTF-16 are still paths and text, not exceptions.
  EXPECT_FALSE(PathOf("a\xFF" "b").empty());
  EXPECT_EQ(UTF8Of(fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\xEF\xBF\xBD" "b");
}

// std::getenv gives the ANSI code page's bytes here ("\xE7\xE3o"); the data folder is found from these.
TEST(Environment, ReadAsUTF8) {
  const std::string value = "C:\\Users\\Jo\xC3\xA3o\\dados \xC3\xA7\xC3\xA3o \xC3\xBC";
  WideEnv env(L"TARNWELL_PATHS_PROBE", value);
  EXPECT_EQ(platform::Getenv("TARNWELL_PATHS_PROBE"), value);
  WideEnv empty(L"TARNWELL_PATHS_PROBE", "");
  EXPECT_EQ(platform::Getenv("TARNWELL_PATHS_PROBE"), "");
  EXPECT_EQ(platform::Getenv("TARNWELL_PATHS_NEVER_SET"), "");
}

TEST(PathsOnDisk, ConfigurationInADataFolderNamedWithAccents) {

  Root root;
  const std::string appdata = root.path + "\\dados \xC3\xA7\xC3\xA3o \xC3\xBC";
  WideEnv env(L"APPDATA", appdata);
  EXPECT_EQ(config::DefaultDir(), appdata + "\\Tarnwell");

  config::File f = *config::DefaultFile();
  f.app.staging_dir = "D:\\c\xC3\xB3pias\\produ\xC3\xA7\xC3\xA3o";
  ASSERT_TRUE(config::Save(f));
  EXPECT_EQ(namesIn(root.path), std::vector<std::string>{"dados \xC3\xA7\xC3\xA3o \xC3\xBC"});
  EXPECT_EQ(namesIn(appdata), std::vector<std::string>{"Tarnwell"});
  EXPECT_TRUE(isFile(appdata + "\\Tarnwell\\config.yaml"));

  auto loaded = config::Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->app.staging_dir, f.app.staging_dir);
  EXPECT_EQ(**loaded, f);
}

TEST(PathsOnDisk, HistoryInAFolderNamedWithAccents) {
  Root root;
  const std::string folder = root.path + "\\hist\xC3\xB3rico \xC3\xBC\\produ\xC3\xA7\xC3\xA3o";
  history::RunRecord r;
  r.id = "0b6f4e0c-8f3a-4d7e-9a51-2d1c0e6a7b11";
  r.job_id = "job";
  r.started_at = ParseRFC3339("2026-03-01T10:00:00Z").value();
  r.status = history::RunStatus::Success;
  r.local_path = folder + "\\c\xC3\xB3pia.fbk";
  {
    auto s = history::OpenSQLite(folder);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->InsertRun(Context::Background(), r));
    ASSERT_TRUE((*s)->Close());
  }
  EXPECT_EQ(namesIn(root.path), std::vector<std::string>{"hist\xC3\xB3rico \xC3\xBC"});
  EXPECT_EQ(namesIn(root.path + "\\hist\xC3\xB3rico \xC3\xBC"), std::vector<std::string>{"produ\xC3\xA7\xC3\xA3o"});
  EXPECT_TRUE(isFile(folder + "\\runs.db"));

  // Opened again by the same name: the same file, with the run in it.
  auto again = history::OpenSQLite(folder);
  ASSERT_TRUE(again) << again.error().Text();
  auto got = (*again)->GetRun(Context::Background(), r.id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->local_path, r.local_path);
  (void)(*again)->Close();
}

class StringSink final : public storage::Sink {
 public:
  Status WriteAt(int64_t off, std::span<const char> data) override {
    if (text.size() < size_t(off) + data.size()) text.resize(size_t(off) + data.size());
    std::copy(data.begin(), data.end(), text.begin() + off);
    return Ok();
  }
  std::string text;
};

TEST(PathsOnDisk, LocalDestinationStoresUnderATemplatedName) {
  Root root;
  const std::string base = root.path + "\\destino \xC3\xA7\xC3\xA3o";
  config::CloudProfile profile;
  profile.provider = "local";
  profile.base_path = base;
  auto dest = storage::NewLocalFromProfile(&profile);
  ASSERT_TRUE(dest) << dest.error().Text();

  pathlayout::PathVars vars{.prefix = "C\xC3\xB3pias/\xC3\xBC", .customer = "acme", .database = "erp",
                            .job_name = "noite"};
  vars.time = ParseRFC3339("2026-03-01T10:20:30Z").value();
  vars.zone = cctz::utc_time_zone();
  auto key = pathlayout::Render("{prefix}/{customer}/{yyyy}/{job_name}_{HHmmss}.fbk", vars);
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_EQ(*key, "C\xC3\xB3pias/\xC3\xBC/acme/2026/noite_102030.fbk");

  const Context bg = Context::Background();
  const std::string data = "conte\xC3\xBA" "do do backup";
  storage::StringBody body(data);
  auto sum = (*dest)->Upload(bg, *key, body, int64_t(data.size()), nullptr);
  ASSERT_TRUE(sum) << sum.error().Text();

  EXPECT_EQ(namesIn(root.path), std::vector<std::string>{"destino \xC3\xA7\xC3\xA3o"});
  EXPECT_EQ(namesIn(base), std::vector<std::string>{"C\xC3\xB3pias"});
  EXPECT_EQ(namesIn(base + "\\C\xC3\xB3pias"), std::vector<std::string>{"\xC3\xBC"});
  EXPECT_TRUE(isFile(base + "\\C\xC3\xB3pias\\\xC3\xBC\\acme\\2026\\noite_102030.fbk"));

  auto listed = (*dest)->ListByPrefix(bg, "C\xC3\xB3pias/");
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, *key);
  EXPECT_EQ((*listed)[0].size, int64_t(data.size()));

  StringSink sink;
  auto got = (*dest)->Download(bg, *key, sink, nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(sink.text, data);

  // Deleting the copy takes the folders it made with it, down to the destination's own folder.
  ASSERT_TRUE((*dest)->Delete(bg, *key));
  EXPECT_FALSE(isFile(base + "\\C\xC3\xB3pias\\\xC3\xBC\\acme\\2026\\noite_102030.fbk"));
  EXPECT_EQ(namesIn(base), std::vector<std::string>{});
  EXPECT_EQ(namesIn(root.path), std::vector<std::string>{"destino \xC3\xA7\xC3\xA3o"});
}

}  // namespace
}  // namespace tarnwell
