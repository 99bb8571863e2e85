// Files, folders, locks and the Run key on Windows itself: real files in a folder whose name needs UTF-16
// ("ção", "ü"), the real registry of the user running the tests.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/file.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;

// The tests keep paths in UTF-8. An fs::path built straight from a narrow string would be read in
// the ANSI code page on Windows and name another file, so the text is widened first.
fs::path wpath(const std::string& utf8) {
  return fs::path(Widen(utf8));
}

// A fresh folder under the user's temporary folder, removed at the end of the test.
struct Dir {
  // Kept in UTF-8, the form the layer under test takes.
  std::string path;
  Dir() {
    // The tick count advances in steps of several milliseconds, so two folders made in quick
    // succession can share it; the counter keeps their names apart.
    static int n = 0;
    fs::path p = fs::temp_directory_path() /
                 Widen(fmt::format("tarnwell-ção-ü-{}-{}-{}", GetCurrentProcessId(), GetTickCount64(), n++));
    fs::create_directories(p);
    path = Narrow(p.wstring());
  }
  ~Dir() {
    // Errors are dropped: a throw from a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(wpath(path), ec);
  }
  // Joins with a backslash, so results can be compared with the paths that the layer returns in
  // Windows form.
  std::string operator/(const std::string& name) const { return path + "\\" + name; }
};

// Read and written past the layer under test, by the C++ library.
std::string slurp(const std::string& p) {
  // A missing file reads as an empty string here too.
  std::ifstream in(wpath(p), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, so the text is flushed and the file
// closed when the statement ends. The folder must already exist.
void put(const std::string& p, const std::string& text) {
  std::ofstream(wpath(p), std::ios::binary) << text;
}

// Counts the direct entries only, files and folders alike. Tests use it to show that no temporary
// file was left behind.
int entries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(wpath(dir))) ++n;
  return n;
}

TEST(WindowsFile, TheFolderNameReachesTheSystemAsItIs) {
  Dir d;
  EXPECT_NE(d.path.find("ção-ü"), std::string::npos);
  ASSERT_TRUE(WriteFileAtomic(d / "relatório.txt", "olá", 0600));
  // Listed by the system in UTF-16: the name is the one given, not its bytes in the ANSI code page.
  std::vector<std::wstring> names;
  for (const auto& e : fs::directory_iterator(wpath(d.path))) names.push_back(e.path().filename().wstring());
  ASSERT_EQ(names.size(), 1u);
  // The accented letter is written as an escape, so the expected name does not depend on how the
  // compiler reads this source.
  EXPECT_EQ(names[0], L"relat\u00f3rio.txt");
  EXPECT_EQ(slurp(d / "relatório.txt"), "olá");
}

TEST(WindowsFile, ModesAndTheKindsOfFailure) {
  // Declared ahead of the File objects, so it is destroyed after them and their handles are closed
  // when the folder is removed.
  Dir d;
  auto missing = File::Open(d / "none", File::Mode::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto noFolder = File::Open(d / "no\\such\\file", File::Mode::Create);
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(IsNotFound(noFolder.error())) << "a folder missing on the way is not found either";

  auto made = File::Open(d / "a", File::Mode::CreateNew, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(made->WriteAll("hello"));
  ASSERT_TRUE(made->Close());
  EXPECT_TRUE(made->Close()) << "a closed file closes quietly";
  auto again = File::Open(d / "a", File::Mode::CreateNew, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  ASSERT_TRUE(File::Open(d / "a", File::Mode::ReadWriteCreate));
  EXPECT_EQ(slurp(d / "a"), "hello") << "ReadWriteCreate keeps what is there";
  ASSERT_TRUE(File::Open(d / "a", File::Mode::Create));
  EXPECT_EQ(slurp(d / "a"), "") << "Create empties it";
  // ReadWriteCreate also makes a file that was missing, and the name is visible while the handle
  // is still open.
  auto fresh = File::Open(d / "b", File::Mode::ReadWriteCreate);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Exists(d / "b"));
}

TEST(WindowsFile, PositionsOffsetsAndTruncation) {
  Dir d;
  auto f = File::Open(d / "f", File::Mode::ReadWriteCreate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAll("0123456789"));
  // Overwrites bytes 2 and 3 in place, giving "01ab456789".
  ASSERT_TRUE(f->WriteAllAt(2, "ab"));
  EXPECT_EQ(*f->Position(), 10) << "writing at an offset leaves the position alone";
  char buf[16];
  EXPECT_EQ(*f->ReadAt(1, std::span<char>(buf, 4)), 4u);
  EXPECT_EQ(std::string(buf, 4), "1ab4");
  EXPECT_EQ(*f->Position(), 10) << "reading at an offset leaves the position alone";
  EXPECT_EQ(*f->ReadAt(8, std::span<char>(buf, 16)), 2u) << "short only at the end";
  // Offset 20 lies past the ten bytes of the file: that reads as 0 bytes, not as an error.
  EXPECT_EQ(*f->ReadAt(20, std::span<char>(buf, 16)), 0u);
  EXPECT_EQ(*f->Seek(-3, File::Whence::End), 7);
  EXPECT_EQ(*f->Read(std::span<char>(buf, 16)), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(*f->Read(std::span<char>(buf, 16)), 0u);
  EXPECT_EQ(f->RegularSize(), 10);
  // Keeps "01ab". The position stays at 10, which is now past the end.
  ASSERT_TRUE(f->Truncate(4));
  EXPECT_EQ(f->RegularSize(), 4);
  EXPECT_EQ(*f->Position(), 10) << "truncating leaves the position alone";
  // Two bytes longer than what was kept; the added ones must be zero.
  ASSERT_TRUE(f->Truncate(6));
  EXPECT_EQ(*f->Seek(0, File::Whence::Start), 0);
  ASSERT_TRUE(f->Sync());
  ASSERT_TRUE(f->Close());
  // The length is given because the expected text contains zero bytes, and a plain literal would
  // stop at the first one.
  EXPECT_EQ(slurp(d / "f"), std::string("01ab\0\0", 6)) << "growing fills with zeroes";
}

// Several threads read windows of one file at once (an upload in parts) and write windows of another (a
// download in parts): each gets its own bytes, and the files' positions stay where they were.
TEST(WindowsFile, WindowsReadAndWrittenFromManyThreads) {
  Dir d;
  // Four windows of 16 KiB make a file of 64 KiB, and each thread goes over its own window 64
  // times.
  constexpr int kThreads = 4, kWindow = 16 * 1024, kRounds = 64;
  std::string data;
  // The i / 977 term shifts the letters now and then. Without it the pattern would repeat every 26
  // bytes, and a read that was off by such a step would look right.
  for (int i = 0; i < kThreads * kWindow; ++i) data += char('a' + (i * 7 + i / 977) % 26);
  put(d / "in", data);
  auto in = File::Open(d / "in", File::Mode::Read);
  auto out = File::Open(d / "out", File::Mode::ReadWriteCreate);
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(in->Seek(5, File::Whence::Start));
  // Leaves the positions at 5 and 3, values that no window starts at, so the checks at the end can
  // tell whether offset reads and writes moved them. The three letters are overwritten by the
  // first window.
  ASSERT_TRUE(out->WriteAll("xyz"));
  // One counter for each thread: no two threads write the same element, so no lock is needed.
  std::vector<int> bad(kThreads, 0);
  {
    // A jthread joins when destroyed, so the end of this block waits for all of them before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, since the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        std::vector<char> buf(kWindow);
        for (int r = 0; r < kRounds; ++r) {
          auto n = in->ReadAt(int64_t(t) * kWindow, buf);
          // The order matters: a failed read is never unwrapped, and the bytes are compared only
          // when the window came back whole.
          if (!n || *n != size_t(kWindow) ||
              std::string_view(buf.data(), *n) != data.substr(t * kWindow, kWindow)) {
            bad[t]++;
          }
          // Each thread writes what it read to the same place, so the finished copy must equal the
          // source.
          if (!out->WriteAllAt(int64_t(t) * kWindow, std::string_view(buf.data(), buf.size()))) bad[t]++;
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_EQ(*in->Position(), 5);
  EXPECT_EQ(*out->Position(), 3);
  ASSERT_TRUE(out->Close());
  EXPECT_EQ(slurp(d / "out"), data);
}

TEST(WindowsFile, LockIsExclusiveBetweenOpenFiles) {
  Dir d;
  auto a = File::Open(d / "lock", File::Mode::ReadWriteCreate);
  auto b = File::Open(d / "lock", File::Mode::ReadWriteCreate);
  ASSERT_TRUE(a && b);
  // Gives the other handle something to read while the lock is held.
  ASSERT_TRUE(a->WriteAll("text"));
  EXPECT_TRUE(*a->TryLock());
  EXPECT_FALSE(*b->TryLock());
  // Byte-range locks on Windows are enforced on reads, so a lock laid over the text itself would
  // make this read fail.
  char buf[8];
  EXPECT_EQ(*b->ReadAt(0, buf), 4u) << "the lock leaves the file's bytes readable by others";
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(*b->TryLock()) << "closing drops the lock";
  auto c = File::Open(d / "lock", File::Mode::ReadWrite);
  ASSERT_TRUE(c);
  // By now b holds the lock. Closing it from another thread after 200 ms is what lets the waiting
  // Lock below go on.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)b->Close();
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Lock()) << "Lock waits for the holder";
  // The clock was read after the thread had been started, so part of the 200 ms may already have
  // passed; 150 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(WindowsFiles, InfoOfFilesAndFolders) {
  Dir d;
  ASSERT_TRUE(WriteFileAtomic(d / "a", "one", 0640));
  auto a = Info(d / "a");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->is_regular);
  EXPECT_FALSE(a->is_dir);
  EXPECT_FALSE(a->is_link);
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(a->owner, EffectiveUser());
  EXPECT_EQ(a->perms & 077, 0u) << "a file of this user's folder counts as private";
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Within 60 seconds of now. Windows counts file times in 100 ns steps from 1601, so a value
  // passed on without conversion would miss by far.
  EXPECT_LT(std::abs(now.count() - a->modified_ns), int64_t(60) * 1000000000)
      << "nanoseconds since the Unix epoch";

  auto folder = Info(d.path);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_dir);
  EXPECT_FALSE(folder->is_regular);
  EXPECT_TRUE(InfoNoFollow(d.path)->is_dir);
  auto gone = Info(d / "none");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));

  // A durable write replaces the file: another identity, the new text, no temporary file beside it.
  ASSERT_TRUE(WriteFileAtomic(d / "a", "second", 0600));
  auto b = Info(d / "a");
  ASSERT_TRUE(b);
  // Compared with the identity taken before the write: the name now leads to a new file, not to
  // the old one rewritten.
  EXPECT_NE(b->id, a->id);
  EXPECT_EQ(b->size, 6);
  EXPECT_EQ(slurp(d / "a"), "second");
  EXPECT_EQ(entries(d.path), 1);
  // Asking twice about an untouched file has to give the same identity, or the difference found
  // above would prove nothing.
  auto same = Info(d / "a");
  EXPECT_EQ(same->id, b->id) << "the identity is stable while the file stays";

  // A write that cannot happen leaves the target as it was and nothing beside it.
  auto refused = WriteFileAtomic(d / "no\\such\\a", "x", 0600);
  EXPECT_FALSE(refused);
  // Still the single file from before: the refused write made neither the missing folders nor a
  // temporary file.
  EXPECT_EQ(entries(d.path), 1);
}

TEST(WindowsFiles, RenamesAndRemoval) {
  Dir d;
  put(d / "a", "first");
  put(d / "b", "b");
  // The refusal must leave both files as they were, so both are read back. The same call then
  // works towards a free name.
  auto clash = RenameNoReplace(d / "b", d / "a");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(IsAlreadyExists(clash.error()));
  EXPECT_EQ(slurp(d / "a"), "first");
  EXPECT_EQ(slurp(d / "b"), "b");
  ASSERT_TRUE(RenameNoReplace(d / "b", d / "c"));
  EXPECT_FALSE(Exists(d / "b"));

  // Renamed over while another handle has it open (a reader of the previous copy), as on Linux: the reader
  // keeps the old bytes, the name gives the new ones.
  auto reader = File::Open(d / "a", File::Mode::Read);
  ASSERT_TRUE(reader);
  auto st = Rename(d / "c", d / "a");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(slurp(d / "a"), "b");
  EXPECT_FALSE(Exists(d / "c"));
  char buf[16];
  // The handle's first read comes after the rename, so "first" can only be coming from the
  // replaced file.
  auto n = reader->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  // Closed before the entries are counted, because a replaced file may live on until its last
  // handle is gone.
  ASSERT_TRUE(reader->Close());
  EXPECT_EQ(entries(d.path), 1) << "nothing of the old file is left once its reader is gone";
  ASSERT_TRUE(MakeDir(d / "dir", 0700));
  put(d / "e", "e");
  EXPECT_FALSE(Rename(d / "e", d / "dir")) << "a folder in the way is not replaced by a file";
  EXPECT_TRUE(Info(d / "dir")->is_dir);
  ASSERT_TRUE(RemoveFile(d / "e"));
  ASSERT_TRUE(RemoveEmptyDir(d / "dir"));

  ASSERT_TRUE(MakeDir(d / "sub", 0700));
  auto twice = MakeDir(d / "sub", 0700);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsAlreadyExists(twice.error()));
  // Puts a file in the folder so that its removal has to be refused, with the file left intact.
  put(d / "sub\\inner", "x");
  auto full = RemoveEmptyDir(d / "sub");
  ASSERT_FALSE(full);
  // Find looks in the error for this type and gives null when it is absent, so a caller can tell a
  // full folder from other failures.
  EXPECT_NE(full.error().Find<NotEmpty>(), nullptr);
  EXPECT_TRUE(Exists(d / "sub\\inner"));

  // A read-only file goes like any other, as an entry removed from its folder on Linux.
  ASSERT_TRUE(SetFileAttributesW(wpath(d / "sub\\inner").c_str(), FILE_ATTRIBUTE_READONLY));
  // The attribute is shown as Unix permissions: the owner may read, and the write bit is missing.
  EXPECT_EQ(Info(d / "sub\\inner")->perms, 0400u);
  // Windows' own DeleteFile refuses a file with this attribute, so RemoveFile has to deal with it
  // itself.
  ASSERT_TRUE(RemoveFile(d / "sub\\inner"));
  auto removedTwice = RemoveFile(d / "sub\\inner");
  ASSERT_FALSE(removedTwice);
  EXPECT_TRUE(IsNotFound(removedTwice.error()));
  ASSERT_TRUE(RemoveEmptyDir(d / "sub"));
  EXPECT_FALSE(Exists(d / "sub"));
}

TEST(WindowsFiles, FreeSpaceAndExecutables) {
  Dir d;
  auto free = FreeSpace(d.path);
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(FreeSpace(d / "none").has_value());

  // The files hold just "x", so the extension decides, in either case of letters. It is not enough
  // by itself: a folder named g.exe and a file that does not exist are no programs.
  for (const char* name : {"a.exe", "b.CMD", "c.bat", "d.com", "e.txt", "f"}) put(d / name, "x");
  ASSERT_TRUE(MakeDir(d / "g.exe", 0700));
  struct Case {
    const char* name;
    bool runs;
  } cases[] = {{"a.exe", true},  {"b.CMD", true}, {"c.bat", true},  {"d.com", true},
               {"e.txt", false}, {"f", false},    {"g.exe", false}, {"missing.exe", false}};
  for (const auto& c : cases) EXPECT_EQ(IsExecutable(d / c.name), c.runs) << c.name;
}

TEST(WindowsFiles, PrivateFoldersAndTheWorkFolder) {
  Dir d;
  // Mixed separators, a trailing slash and three levels that do not exist yet, all in one call.
  auto made = MakePrivateDir(d.path + "/um/dois/três/");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, d / "um\\dois\\três") << "normalised, without the trailing separator";
  EXPECT_TRUE(Info(*made)->is_dir);
  ASSERT_TRUE(MakePrivateDir(*made)) << "an existing folder is fine";

  put(d / "file", "x");
  auto refused = MakePrivateDir(d / "file");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("não é uma pasta"), std::string::npos) << refused.error().Text();
  auto below = MakePrivateDir(d / "file\\inner");
  EXPECT_FALSE(below) << "a file on the way stops it too";
  EXPECT_FALSE(MakePrivateDir(""));

  // Works on a file that is already there and does not create one, as the failure on the next line
  // shows.
  ASSERT_TRUE(MakePrivateFile(d / "file"));
  EXPECT_FALSE(MakePrivateFile(d / "none"));

  auto work = WorkDir();
  ASSERT_TRUE(work) << work.error().Text();
  EXPECT_EQ(wpath(*work).filename().wstring(), L"Tarnwell");
  // GetTempPathW returns at most MAX_PATH + 1 characters, so the buffer always suffices. The path
  // ends in a backslash and the returned length leaves out the terminator, which is why the
  // folder's name is simply appended below.
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(*work, Narrow(std::wstring_view(temp, n)) + "Tarnwell") << "in the user's temporary folder";
  EXPECT_TRUE(Info(*work)->is_dir);
}

TEST(WindowsFiles, FileLockNamesItsHolder) {
  Dir d;
  std::string path = d / "run.lock";
  // Longer than the line that will replace it: writing without cutting the file would leave the
  // old tail after the new text.
  put(path, "stale text of an earlier holder that was longer");
  auto held = TryLockFile(path, "backup diário");
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ((*held)->Path(), path);
  std::string me = fmt::format("pid {} (backup diário)", GetCurrentProcessId());
  EXPECT_EQ(slurp(path), me + "\n") << "readable by others while held";

  // A second lock of this same process is refused like another process's.
  auto second = TryLockFile(path, "outra");
  ASSERT_FALSE(second);
  // The holder comes from the text in the lock file, without its line break: the file has "pid N
  // (backup diário)" and a newline, busy->holder only the part before it.
  const LockBusy* busy = second.error().Find<LockBusy>();
  ASSERT_NE(busy, nullptr) << second.error().Text();
  EXPECT_EQ(busy->holder, me);
  EXPECT_EQ(second.error().Text(), path + " está em uso por " + me);
  EXPECT_EQ(slurp(path), me + "\n") << "the refused one does not write";

  // Destroys the lock object but keeps the result around it; the next attempt succeeds only if
  // that released the file.
  held->reset();
  auto after = TryLockFile(path, "");
  ASSERT_TRUE(after) << "dropped with the object";
  EXPECT_EQ(slurp(path), fmt::format("pid {}\n", GetCurrentProcessId()));

  // The lock file cannot be made in a folder that does not exist. The error must not be a
  // LockBusy, or a caller would take it for a lock held by someone.
  auto noFolder = TryLockFile(d / "none\\x.lock", "n");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Find<LockBusy>(), nullptr);
}

// ---- the Run key

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value as the registry holds it, read past the layer; nullopt when there is none.
std::optional<std::wstring> runValue() {
  wchar_t buf[4096];
  // In and out: the buffer's size in bytes goes in, and the size of the value comes back.
  DWORD bytes = sizeof buf;
  DWORD type = 0;
  // Any type is accepted, so a value of the wrong type fails the check below instead of passing
  // for a missing one. RegGetValueW ends strings with a zero, so the buffer can be read as text.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Tarnwell", RRF_RT_ANY, &type, buf, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  EXPECT_EQ(type, DWORD(REG_SZ));
  return std::wstring(buf);
}

// Whatever the user had is put back at the end.
struct SavedRunValue {
  // Read when the object is made, so it has to be declared before the test changes the value.
  std::optional<std::wstring> old = runValue();
  // Runs on an early return from a failed ASSERT as well, so a broken test does not leave its own
  // entry in the user's registry.
  ~SavedRunValue() {
    HKEY key = nullptr;
    // Any result other than 0 is a failure, and then there is no key to write to or close.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr))
      return;
    if (old) {
      // The size is in bytes and includes the ending zero: 10 characters take (10 + 1) * 2 = 22
      // bytes.
      RegSetValueExW(key, L"Tarnwell", 0, REG_SZ, reinterpret_cast<const BYTE*>(old->c_str()),
                     DWORD((old->size() + 1) * sizeof(wchar_t)));
    } else {
      // There was no value before, so the test's own is removed; the result is ignored because it
      // may already be gone.
      RegDeleteValueW(key, L"Tarnwell");
    }
    RegCloseKey(key);
  }
};

TEST(WindowsAutostart, TheRunKeyRoundTrip) {
  SavedRunValue saved;
  // The program running is the test itself, so its path is the one the Run key is expected to
  // hold.
  auto exe = exePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_TRUE(Info(*exe)->is_regular);
  EXPECT_EQ(ToLowerASCII(PathExt(*exe)), ".exe");
  EXPECT_EQ(autostartEntryPath(),
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Tarnwell");

  // The rows run in order on the same registry value and build on each other: written, overwritten
  // with other text, removed, written anew, then removed twice.
  struct Case {
    bool enable, minimized;
    std::optional<std::string> text;  // the value's exact text
  } cases[] = {
      {true, true, "\"" + *exe + "\" --minimized"},
      {true, false, "\"" + *exe + "\""},
      {false, false, std::nullopt},
      {true, true, "\"" + *exe + "\" --minimized"},
      {false, true, std::nullopt},
      {false, true, std::nullopt},  // a value already gone is fine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("enable={} minimized={}", c.enable, c.minimized));
    auto st = SetAutostart(c.enable, c.minimized);
    ASSERT_TRUE(st) << st.error().Text();
    auto raw = runValue();
    // Stops here when one side has a value and the other has not, so c.text can be unwrapped below
    // whenever raw is set.
    ASSERT_EQ(raw.has_value(), c.text.has_value());
    if (raw) {
      EXPECT_EQ(Narrow(*raw), *c.text);
    }
    auto s = GetAutostartStatus();
    EXPECT_TRUE(s.Supported);
    EXPECT_EQ(s.Enabled, c.enable);
    // The minimized choice lives in the text of the value. Once the value is removed there is
    // nothing to read it from, so rows that disable do not check it.
    if (c.enable) {
      EXPECT_EQ(s.StartMinimized, c.minimized);
    }
    EXPECT_EQ(s.ExecutablePath, *exe);
    EXPECT_EQ(s.Message, "");
  }
}

}  // namespace
}  // namespace tarnwell::platform
