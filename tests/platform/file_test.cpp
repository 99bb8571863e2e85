/*
 * Exercises files, held folders, private data folders and child processes against the real system.
 * Every test but the process one works in its own temporary folder, declared first so that it is
 * deleted after the handles opened in it are closed. Calls give back a value or an error, so a
 * result is checked before it is used and the error is asked what kind of failure it was. What was
 * written through one call is often read back by another route, such as slurp, Info or
 * std::filesystem. Steps that give files to another user run only as root.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "tarnwell-file-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable string. The path is copied out
    // before that string goes.
    path = mkdtemp(t.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Reads with the standard library, so that the file code under test does not vouch for itself. A
// file that cannot be opened also reads as empty, so "" alone does not prove that the file is
// there.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(File, ModesAndTheKindsOfFailure) {
  TempFolder d;
  auto missing = File::Open(d / "none", File::Mode::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "no such file or directory");

  auto made = File::Open(d / "a", File::Mode::CreateNew, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(made->WriteAll("hello"));
  ASSERT_TRUE(made->Close());
  auto again = File::Open(d / "a", File::Mode::CreateNew, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  // Create empties what was there; ReadWriteCreate keeps it.
  ASSERT_TRUE(File::Open(d / "a", File::Mode::ReadWriteCreate));
  EXPECT_EQ(slurp(d / "a"), "hello");
  // The handle is a temporary, closed at the end of this statement. Nothing is written through it:
  // the open alone empties the file.
  ASSERT_TRUE(File::Open(d / "a", File::Mode::Create));
  EXPECT_EQ(slurp(d / "a"), "");
}

TEST(File, PositionsAndOffsets) {
  TempFolder d;
  auto f = File::Open(d / "f", File::Mode::ReadWriteCreate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAll("0123456789"));
  // Overwrites two bytes in the middle: the file now holds 01ab456789, still ten bytes long.
  ASSERT_TRUE(f->WriteAllAt(2, "ab"));
  EXPECT_EQ(*f->Position(), 10) << "writing at an offset leaves the position alone";
  char buf[16];
  EXPECT_EQ(*f->ReadAt(1, std::span<char>(buf, 4)), 4u);
  EXPECT_EQ(std::string(buf, 4), "1ab4");
  EXPECT_EQ(*f->ReadAt(8, std::span<char>(buf, 16)), 2u) << "short only at the end";
  // Three back from the end of ten is 7. The next read asks for 16 bytes, gets the three that are
  // left and stops at the end, where a further read gives 0 and no error.
  EXPECT_EQ(*f->Seek(-3, File::Whence::End), 7);
  EXPECT_EQ(*f->Read(std::span<char>(buf, 16)), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(*f->Read(std::span<char>(buf, 16)), 0u);
  EXPECT_EQ(f->RegularSize(), 10);
  ASSERT_TRUE(f->Truncate(4));
  EXPECT_EQ(f->RegularSize(), 4);
}

// The lock belongs to the open file and not to the process: two handles opened here, in one
// process, shut each other out. A lock held elsewhere comes back as the value false, not as an
// error.
TEST(File, LockIsExclusiveBetweenOpenFiles) {
  TempFolder d;
  auto a = File::Open(d / "lock", File::Mode::ReadWriteCreate);
  auto b = File::Open(d / "lock", File::Mode::ReadWriteCreate);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a->TryLock());
  EXPECT_FALSE(*b->TryLock());
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(*b->TryLock()) << "closing drops the lock";
}

TEST(File, MovedFromHandleIsClosedOnce) {
  TempFolder d;
  auto a = File::Open(d / "x", File::Mode::Create);
  ASSERT_TRUE(a);
  // The move must leave the source without a handle. If both kept it, the second close could hit a
  // file opened since under the same number.
  File b = std::move(*a);
  EXPECT_FALSE(a->IsOpen());
  EXPECT_TRUE(b.IsOpen());
  EXPECT_TRUE(b.WriteAll("x"));
  EXPECT_TRUE(b.Close());
  EXPECT_TRUE(b.Close()) << "a closed file closes quietly";
}

TEST(Files, InfoRenameAndRemove) {
  TempFolder d;
  ASSERT_TRUE(WriteFileAtomic(d / "a", "one", 0640));
  auto a = Info(d / "a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_regular);
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(a->perms, 0640u);
  EXPECT_EQ(a->owner, EffectiveUser());
  EXPECT_EQ(*ReadFile(d / "a"), "one");

  ASSERT_TRUE(WriteFileAtomic(d / "a", "second", 0600));
  auto b = Info(d / "a");
  ASSERT_TRUE(b);
  // The id tells a file that was replaced from one written over in place, since the name is the
  // same both times. Whoever still has the old file open keeps the old contents.
  EXPECT_NE(b->id, a->id) << "a durable write replaces the file";
  EXPECT_EQ(*ReadFile(d / "a"), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left beside it";

  ASSERT_TRUE(WriteFileAtomic(d / "b", "b", 0600));
  auto clash = RenameNoReplace(d / "b", d / "a");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(IsAlreadyExists(clash.error()));
  // This also shows that the refused rename left "b" where it was, since otherwise there would be
  // nothing to move.
  ASSERT_TRUE(Rename(d / "b", d / "a"));
  EXPECT_EQ(*ReadFile(d / "a"), "b");
  EXPECT_FALSE(Exists(d / "b"));

  ASSERT_TRUE(MakeDir(d / "sub", 0700));
  auto twice = MakeDir(d / "sub", 0700);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsAlreadyExists(twice.error()));
  EXPECT_TRUE(Info(d / "sub")->is_dir);
  ASSERT_TRUE(RemoveFile(d / "a"));
  auto gone = RemoveFile(d / "a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  ASSERT_TRUE(RemoveEmptyDir(d / "sub"));
  EXPECT_FALSE(Exists(d / "sub"));
  // Only the presence of an answer is checked, as the amount depends on the machine.
  EXPECT_TRUE(FreeSpace(d.path).has_value());
  EXPECT_FALSE(FreeSpace(d / "none").has_value());
}

TEST(Files, InfoNoFollowSeesTheLink) {
  TempFolder d;
  ASSERT_TRUE(WriteFileAtomic(d / "t", "x", 0600));
  fs::create_symlink(d / "t", d / "l");
  // Info follows the link and describes its target, while InfoNoFollow describes the link itself.
  EXPECT_TRUE(Info(d / "l")->is_regular);
  auto l = InfoNoFollow(d / "l");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->is_link);
  EXPECT_FALSE(l->is_regular);
}

// A held folder reaches its entries relative to itself and never through a link: a link at the folder's
// name or at an entry's is refused (nothing is made where it leads), and the folder moved elsewhere is
// still the one reached.
TEST(Dir, EntriesByNameNeverThroughALink) {
  TempFolder d;
  fs::create_directory(d / "held");
  ASSERT_TRUE(WriteFileAtomic(d / "file", "x", 0600));
  fs::create_directory_symlink(d / "held", d / "to-folder");
  for (const char* bad : {"to-folder", "file"}) EXPECT_FALSE(Dir::Open(d / bad)) << bad;
  auto none = Dir::Open(d / "none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));

  auto held = Dir::Open(d / "held");
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->PathOf("a"), d / "held/a");
  EXPECT_TRUE(held->Info()->is_dir);
  fs::create_symlink(d / "file", d / "held/to-file");
  // This link leads to a name that does not exist. An ordinary creating open would follow it and
  // make the file there, which the check on "would-be-made" would catch.
  fs::create_symlink(d / "would-be-made", d / "held/to-nothing");
  struct Case {
    const char* name;
    File::Mode mode;
  } links[] = {{"to-file", File::Mode::Read},         {"to-file", File::Mode::ReadWrite},
               {"to-file", File::Mode::Create},       {"to-nothing", File::Mode::Create},
               {"to-nothing", File::Mode::CreateNew}, {"to-nothing", File::Mode::ReadWriteCreate}};
  for (const auto& c : links) EXPECT_FALSE(held->OpenFile(c.name, c.mode)) << c.name << " " << int(c.mode);
  // Create empties the file it opens, so had it gone through the link this would be empty.
  EXPECT_EQ(slurp(d / "file"), "x");
  EXPECT_FALSE(fs::exists(d / "would-be-made"));
  EXPECT_TRUE(held->InfoOf("to-file")->is_link);

  // The folder moved: its entries are still reached through the handle, not the old path.
  fs::rename(d / "held", d / "moved");
  auto made = held->OpenFile("new", File::Mode::CreateNew, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(made->WriteAll("novo"));
  auto info = made->Info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->size, 4);
  // The same id from the open handle and from the name in the folder shows that both reach one
  // file.
  EXPECT_EQ(info->id, held->InfoOf("new")->id);
  auto again = held->OpenFile("new", File::Mode::CreateNew, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  // Both names are taken relative to the held folder, so the rename works although the path it was
  // opened by is gone.
  ASSERT_TRUE(held->Rename("new", "renamed"));
  EXPECT_EQ(slurp(d / "moved/renamed"), "novo");
  ASSERT_TRUE(held->Remove("renamed"));
  EXPECT_FALSE(fs::exists(d / "moved/renamed"));
  EXPECT_TRUE(IsNotFound(held->Remove("renamed").error()));
}

// A pipe put where a file is expected does not hold the open up waiting for its other end.
TEST(Dir, APipeInPlaceOfAFileDoesNotHoldTheOpen) {
  TempFolder d;
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  auto held = Dir::Open(d.path);
  ASSERT_TRUE(held);
  // No reader: a write-only open fails at once instead of waiting for one.
  EXPECT_FALSE(held->OpenFile("pipe", File::Mode::Create));
  // No writer: the read-only open is there at once, and the handle is one that waits again for reads.
  auto r = held->OpenFile("pipe", File::Mode::Read);
  ASSERT_TRUE(r) << r.error().Text();
  // The open does not refuse a pipe by itself: a caller that needs a regular file has to ask Info.
  EXPECT_FALSE(r->Info()->is_regular);
  // With O_NONBLOCK left on, a read from a pipe that has a writer but no data yet would fail at
  // once instead of waiting.
  EXPECT_EQ(::fcntl(int(r->Native()), F_GETFL) & O_NONBLOCK, 0);
}

// Owner and mode changed on the open file, as root does for a file it writes for another user.
TEST(File, OwnerAndModeThroughTheHandle) {
  TempFolder d;
  auto f = File::Open(d / "f", File::Mode::CreateNew, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->SetPerms(0640));
  fs::rename(d / "f", d / "g");  // the handle, not the name
  EXPECT_EQ(f->Info()->perms, 0640u);
  EXPECT_EQ(Info(d / "g")->perms, 0640u);
  // The mode checks above have run by now for any user; only the change of owner is skipped.
  if (!IsAdministrator()) GTEST_SKIP() << "giving a file away needs root";
  ASSERT_TRUE(f->SetOwner(65534, 65534));
  EXPECT_EQ(Info(d / "g")->owner, 65534u);
  EXPECT_EQ(f->Info()->group, 65534u);
}

// A data folder: what is made is 0700 whatever the umask, a folder of ours is closed to others, a link to
// one is followed, and a folder of another user (or one above) is neither widened nor narrowed.
TEST(Files, MakeOwnDirPrivate) {
  TempFolder d;
  // Under this mask a folder asked for with 0777 would come out as 0755, so the 0700 expected
  // below has to come from the call itself.
  const mode_t old = ::umask(022);
  // The mask belongs to the whole process and a failed ASSERT returns early, so a destructor puts
  // it back for the tests that follow.
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{old};
  auto modeOf = [](const std::string& p) { return Info(p)->perms; };
  ::chmod(d.path.c_str(), 0755);

  // Neither level exists yet: the missing parent is made as well, and just as private.
  ASSERT_TRUE(MakeOwnDirPrivate(d / "new/data"));
  EXPECT_EQ(modeOf(d / "new"), 0700u);
  EXPECT_EQ(modeOf(d / "new/data"), 0700u);
  EXPECT_EQ(modeOf(d.path), 0755u) << "a folder that was there is left alone";
  ASSERT_TRUE(MakeOwnDirPrivate(d / "new/data")) << "made already";

  fs::create_directory(d / "open");
  ::chmod((d / "open").c_str(), 0775);
  ASSERT_TRUE(MakeOwnDirPrivate(d / "open"));
  EXPECT_EQ(modeOf(d / "open"), 0700u);

  fs::create_directory(d / "target");
  ::chmod((d / "target").c_str(), 0755);
  fs::create_directory_symlink(d / "target", d / "link");
  ASSERT_TRUE(MakeOwnDirPrivate(d / "link"));
  EXPECT_EQ(modeOf(d / "target"), 0700u);

  ASSERT_TRUE(WriteFileAtomic(d / "file", "x", 0600));
  EXPECT_FALSE(MakeOwnDirPrivate(d / "file"));
  // The parent here is a regular file, so no folder can be made under it.
  EXPECT_FALSE(MakeOwnDirPrivate(d / "file/sub"));

  if (::geteuid() == 0) {
    fs::create_directory(d / "theirs");
    ::chmod((d / "theirs").c_str(), 0755);
    ASSERT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
    // The call succeeds although it changes nothing, so success does not promise that the folder
    // is 0700.
    ASSERT_TRUE(MakeOwnDirPrivate(d / "theirs"));
    EXPECT_EQ(modeOf(d / "theirs"), 0755u) << "another user's folder keeps its mode";
    EXPECT_EQ(Info(d / "theirs")->owner, 65534u);
  }
}

TEST(Process, PipesExitCodesAndKills) {
  auto out = MakePipe();
  ASSERT_TRUE(out);
  SpawnRequest req{.exe = "/bin/sh", .argv = {"sh", "-c", "echo hi; exit 3"}, .env = CurrentEnvironment()};
  req.stdoutTo = &out->write;
  auto pid = SpawnProcess(req);
  ASSERT_TRUE(pid) << pid.error().Text();
  // The child has its own copy of the write end. If this one stayed open the pipe would never come
  // to its end, and the read loop below would wait forever.
  ASSERT_TRUE(out->write.Close());
  const File* watched[] = {&out->read};
  auto ready = WaitReadable(watched);
  ASSERT_TRUE(ready);
  // The flags come in the order of the watched files, so the first one speaks for the read end.
  EXPECT_TRUE((*ready)[0]);
  std::string text;
  char buf[64];
  for (;;) {
    auto n = out->read.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    text.append(buf, *n);
  }
  EXPECT_EQ(text, "hi\n");
  // The output is read to its end before the child is reaped: a child that fills the pipe cannot
  // finish until someone reads from it.
  auto st = Reap(*pid);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 3);

  auto sleeper = SpawnProcess({.exe = "/bin/sleep", .argv = {"sleep", "30"}, .env = CurrentEnvironment()});
  ASSERT_TRUE(sleeper);
  KillProcess(*sleeper, true);
  // Waiting for the end does not use up the status: Reap still collects it afterwards.
  WaitEnded(*sleeper);
  auto killed = Reap(*sleeper);
  // A process ended by a signal has no exit code, so exited is false and the signal's name is what
  // tells how it went.
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signalName, "killed");

  // A program that cannot be started is reported by the spawn itself, so there is no child to
  // reap.
  auto bad = SpawnProcess({.exe = "/nonexistent/prog", .argv = {"prog"}});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tarnwell::platform
