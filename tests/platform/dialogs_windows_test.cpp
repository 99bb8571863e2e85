// The pickers' record and filters, and how the pages' window finds and starts Edge. The dialogs
// themselves are opened, cancelled and used on Wine's desktop by tests/windows/desktop.sh.
#include <gtest/gtest.h>

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <filesystem>
#include <fstream>

#include "platform/appwindow_windows.h"
#include "platform/dialogs_windows.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// In the expected text each name and each pattern ends in its own zero, and one more zero closes
// the list. With no filters that closing zero is all there is.
TEST(DialogFilter, EncodesEachNameAndPatternThenOneMoreZero) {
  struct Case {
    std::vector<DialogFilter> filters;
    std::u16string want;
  };
  // The s suffix on the literals keeps their embedded zeros: a plain literal turned into a string
  // would stop after the first name.
  const Case cases[] = {
      {{}, std::u16string(1, u'\0')},
      {{{"Firebird Database", "*.fdb;*.gdb"}, {"Todos os arquivos", "*.*"}},
       u"Firebird Database\0*.fdb;*.gdb\0Todos os arquivos\0*.*\0\0"s},
      {{{"Executáveis", "*.exe"}}, u"Execut\u00e1veis\0*.exe\0\0"s},
      // A byte that is no UTF-8 becomes the replacement character; a code point past the BMP two units.
      {{{"a\xff", "\xf0\x9f\x93\x81"}}, u"a\uFFFD\0\U0001F4C1\0\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeDialogFilter(c.filters), c.want);
}

// The size of 152 is that of a 64-bit build, where the record's pointers take eight bytes each.
TEST(OpenFileRecord, IsTheClassicDialogsRecordWithTheShareAwareFlags) {
  EXPECT_EQ(sizeof(OPENFILENAMEW), 152u);
  EXPECT_EQ(kOpenFileFlags, 0x00A8580Cu);

  PickRequest req{"Selecionar base Firebird", "", false, {{"Firebird Database", "*.fdb;*.gdb"}}, "C:\\Dados",
                  "base ção.fdb", true};
  auto rec = BuildOpenFileRecord(req, nullptr);
  ASSERT_TRUE(rec) << rec.error().Text();
  // This refers into the record held by rec, so it must not be used once rec is assigned again
  // further down.
  const OPENFILENAMEW& o = (*rec)->ofn;
  EXPECT_EQ(o.lStructSize, 152u);
  EXPECT_EQ(o.Flags, 0x00A8580Cu);
  EXPECT_EQ(o.nFilterIndex, 1u);
  EXPECT_EQ(o.nMaxFile, 32768u);
  EXPECT_EQ(o.hwndOwner, nullptr);
  EXPECT_EQ(std::wstring(o.lpstrTitle), L"Selecionar base Firebird");
  EXPECT_EQ(std::wstring(o.lpstrInitialDir), L"C:\\Dados");
  EXPECT_EQ(std::wstring(o.lpstrFile), L"base \u00e7\u00e3o.fdb");
  const std::u16string filter = u"Firebird Database\0*.fdb;*.gdb\0\0"s;
  // The filter holds zeros inside it, so it is compared by length and not as a terminated string.
  // Here that is 17 + 1 + 11 + 1 units and the closing zero, 31 in all.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(o.lpstrFilter), filter.size()), filter);
  // Everything the record does not name stays zero.
  EXPECT_EQ(o.lpstrCustomFilter, nullptr);
  EXPECT_EQ(o.lpstrFileTitle, nullptr);
  EXPECT_EQ(o.lpstrDefExt, nullptr);
  EXPECT_EQ(o.lpfnHook, nullptr);
  EXPECT_EQ(o.FlagsEx, 0u);

  // No start folder: null, so Windows chooses.
  req.startDir.clear();
  req.fileName.clear();
  rec = BuildOpenFileRecord(req, nullptr);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->ofn.lpstrInitialDir, nullptr);
  // An empty name still leaves a buffer in place, starting with a zero, because the dialog writes
  // the chosen path into it.
  EXPECT_EQ((*rec)->ofn.lpstrFile[0], L'\0');
}

// The buffer has 32768 units and the last one is kept for the zero, so 40000 letters are cut to
// 32767.
TEST(OpenFileRecord, CutsALongNameToTheBufferAndRefusesATitleWithAZero) {
  PickRequest req{"t", "", false, {}, "", std::string(40000, 'a'), true};
  auto rec = BuildOpenFileRecord(req, nullptr);
  ASSERT_TRUE(rec);
  EXPECT_EQ(std::wstring((*rec)->ofn.lpstrFile).size(), 32767u);
  EXPECT_EQ((*rec)->file[32767], u'\0');

  // The explicit length of 3 gets the zero into the title. Windows reads the title up to its first
  // zero, so this one would be shown as "a".
  req.title = std::string("a\0b", 3);
  EXPECT_FALSE(BuildOpenFileRecord(req, nullptr));
}

// Splits a command line by Windows' own quoting rules, so the tests check what the program would
// receive and not how the line was quoted. The strings are copied before LocalFree, which gives
// back the array and its text together.
std::vector<std::wstring> argsOf(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(argv, argv + n);
  LocalFree(argv);
  return out;
}

TEST(AppWindow, EdgeIsStartedInAppModeWithItsOwnProfile) {
  AppWindowOptions o{"http://127.0.0.1:4321/?token=abc", "C:\\Users\\João Silva\\AppData\\Local\\Tarnwell\\edge-profile",
                     1280, 860};
  auto args = argsOf(EdgeCommandLine("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", o));
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(args[1], L"--app=http://127.0.0.1:4321/?token=abc");
  EXPECT_EQ(args[2], L"--user-data-dir=C:\\Users\\Jo\u00e3o Silva\\AppData\\Local\\Tarnwell\\edge-profile");
  EXPECT_EQ(args[3], L"--window-size=1280,860");
  // A folder ending in a separator must not swallow the closing quote.
  o.profileDir = "C:\\perfil com espaço\\";
  // By those rules a backslash right before a quote makes the quote part of the text, so the
  // argument would run on into the next one. The expected folder has lost its final separator.
  args = argsOf(EdgeCommandLine("C:\\e\\msedge.exe", o));
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[2], L"--user-data-dir=C:\\perfil com espa\u00e7o");
}

TEST(AppWindow, FindsEdgeThroughTheUsersAppPathsEntry) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  fs::path dir = fs::temp_directory_path() / L"edge ção test";
  fs::create_directories(dir);
  fs::path exe = dir / L"msedge.exe";
  std::ofstream(exe) << "MZ";
  std::wstring value = exe.wstring();
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
  // The null name sets the key's default value. The size is in bytes and counts the closing zero.
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD((value.size() + 1) * sizeof(wchar_t)));
  EXPECT_EQ(FindEdge(), Narrow(value));
  // An entry naming a program that is gone is passed over.
  fs::remove(exe);
  // The check is for a different answer, not an empty one, since the machine may have an Edge of
  // its own.
  EXPECT_NE(FindEdge(), Narrow(value));
  RegCloseKey(k);
  RegDeleteKeyW(HKEY_CURRENT_USER, key);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::platform
