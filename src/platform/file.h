// Files and folders: open files, their facts, durable replacement, folders of this user only, and locks
// between processes (what keeps a run's copies of a database away from other local users, and two
// processes from doing the same work at once).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::platform {

// Payloads on the errors below, so callers can tell these cases apart without reading texts.
struct NotFound {};       // the path (or a folder on the way) does not exist
struct AlreadyExists {};  // made exclusively, but something is there
struct NotEmpty {};       // a folder to remove still holds entries

bool IsNotFound(const Error& e);
bool IsAlreadyExists(const Error& e);

// What the system says about a path or an open file.
struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_link = false;  // only from InfoNoFollow and Dir::InfoOf
  int64_t size = 0;
  int64_t modified_ns = 0;   // since the Unix epoch
  std::uint64_t id = 0;     // the file's identity on its volume: a replace by rename changes it
  std::uint32_t owner = 0;  // user and group ids, for SetOwner
  std::uint32_t group = 0;
  unsigned perms = 0;  // permission bits (rwx for user, group, others)
};

// An open file (or pipe end), closed when the object goes. Errors are the system's bare text, for the
// caller to wrap with the operation and path it wants to show.
class File {
 public:
  enum class Mode {
    Read,             // an existing file, read only
    ReadWrite,        // an existing file, read and write
    Create,           // write only, made when missing, emptied when present
    CreateNew,        // write only, made here; AlreadyExists when something is there
    ReadWriteCreate,  // read and write, made when missing, left as it is when present
  };

  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // perms applies to a file made here (as far as the umask lets it).
  static Result<File> Open(const std::string& path, Mode mode, unsigned perms = 0600);

  bool IsOpen() const { return h_ >= 0; }
  // Reads up to buf.size() bytes at the current position; 0 at the end.
  Result<size_t> Read(std::span<char> buf);
  // Reads up to buf.size() bytes at off, leaving the position alone; short only at the end.
  Result<size_t> ReadAt(int64_t off, std::span<char> buf);
  // Writes every byte at the current position, through short writes.
  Status WriteAll(std::string_view data);
  // Writes every byte at off, leaving the position alone.
  Status WriteAllAt(int64_t off, std::string_view data);
  Result<int64_t> Position() const;
  // Moves to off bytes from the start (whence Start) or from the end (whence End; off usually negative).
  enum class Whence { Start, End };
  Result<int64_t> Seek(int64_t off, Whence whence);
  Status Truncate(int64_t size);
  // Flushes written data (and what describes it) to the device.
  Status Sync();
  // Starts writing a range back to the device without waiting, so a later Sync has little left.
  void StartWriteback(int64_t off, int64_t len);
  // The file will be read from start to end: the system may read ahead further.
  void AdviseSequential();
  // Bytes in the file when it is a regular one; nullopt for a pipe or device.
  std::optional<int64_t> RegularSize() const;
  // What the open file is, whatever its path leads to by now.
  Result<FileInfo> Info() const;
  Status SetPerms(unsigned perms);
  // For a process of the administrator that writes files another user will own.
  Status SetOwner(std::uint32_t owner, std::uint32_t group);
  // An exclusive advisory lock between processes, dropped with the file: TryLock answers false when
  // another holder has it, Lock waits for it.
  Result<bool> TryLock();
  Status Lock();
  // Closes now, reporting what the system says (a late write error can show up only here).
  Status Close();
  // The system's own handle, for the layer's other facilities (and tests) that pass it to the system.
  std::intptr_t Native() const { return h_; }

 private:
  friend struct FileAccess;
  explicit File(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = -1;
};

// A folder held open, and the entries in it by name: opened, made, renamed and removed relative to the
// folder itself, and never through a link. Where another account may write in the folder (a service's
// folder that root writes in, one shared with the database server), what that account puts in the way
// between two steps is refused instead of followed to wherever it leads.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // The folder at path; a link there is refused, not followed (the folders above it are followed).
  static Result<Dir> Open(const std::string& path);

  const std::string& Path() const { return path_; }
  // path/name, for messages.
  std::string PathOf(const std::string& name) const;
  // The folder held, whatever its path leads to by now.
  Result<FileInfo> Info() const;
  Status SetPerms(unsigned perms);
  Status SetOwner(std::uint32_t owner, std::uint32_t group);

  // The entry name as File::Open does it, a link there refused; neither a pipe nor a device put there
  // holds the open up. perms applies to a file made here.
  Result<File> OpenFile(const std::string& name, File::Mode mode, unsigned perms = 0600) const;
  // The entry itself (a link as a link).
  Result<FileInfo> InfoOf(const std::string& name) const;
  Status Remove(const std::string& name) const;
  // Both names in this folder; replaces whatever is at to.
  Status Rename(const std::string& from, const std::string& to) const;
  // Flushes the folder's entries to the device; best effort.
  void Sync() const;
  // The system's own handle, for the layer's other facilities.
  std::intptr_t Native() const { return h_; }

 private:
  Dir(std::string path, std::intptr_t h) : path_(std::move(path)), h_(h) {}
  std::string path_;
  std::intptr_t h_ = -1;
};

// Both ends of a pipe: what is written to write comes out of read.
struct PipeEnds {
  File read;
  File write;
};
Result<PipeEnds> MakePipe();

// Follows links.
Result<FileInfo> Info(const std::string& path);
Result<FileInfo> InfoNoFollow(const std::string& path);
bool Exists(const std::string& path);
// A regular file this user may run.
bool IsExecutable(const std::string& path);

// One folder level; AlreadyExists when something is at path.
Status MakeDir(const std::string& path, unsigned perms);
// The folders missing on the way to dir, each made with perms; those that exist keep their mode.
Status MakeMissingDirs(const std::string& dir, unsigned perms);
Status SetPerms(const std::string& path, unsigned perms);
// For a process of the administrator that writes files another user will own.
Status SetOwner(const std::string& path, std::uint32_t owner, std::uint32_t group);
// The user this process acts as, and whether that is the administrator.
std::uint32_t EffectiveUser();
bool IsAdministrator();

Status RemoveFile(const std::string& path);
Status RemoveEmptyDir(const std::string& path);
// Replaces whatever is at to.
Status Rename(const std::string& from, const std::string& to);
// Fails with AlreadyExists when something is at to; the check and the rename are one step.
Status RenameNoReplace(const std::string& from, const std::string& to);
// Flushes a folder's entries (a rename or a new file in it) to the device; best effort.
void SyncDir(const std::string& dir);

// Bytes of the volume holding folder that this user may still fill; nullopt when unknown.
std::optional<std::uint64_t> FreeSpace(const std::string& folder);

// Writes data to a temporary file beside path (with perms), flushes it to the disk, renames it over path
// and flushes the folder. On failure the temporary file is removed and path is unchanged.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned perms);
Result<std::string> ReadFile(const std::string& path);
// The rest of an open file, from its current position.
Result<std::string> ReadAll(File& f);

// This user's working folder for staging, restore tests and probes: $XDG_CACHE_HOME/Tarnwell, else
// ~/.cache/Tarnwell (on Windows %TEMP%\Tarnwell). Made private (0700) like every folder below it that
// MakePrivateDir makes.
Result<std::string> WorkDir();

// dir made with its missing parents (each new one 0700), then checked: a real folder (not a link) owned by
// this user, with no access for group or others (taken away when present). Refused when another user owns it.
Result<std::string> MakePrivateDir(const std::string& dir);

// dir made with its missing parents (each new one 0700); when this user owns it, group and other access
// is taken away. Unlike MakePrivateDir, a link to a folder is followed and a folder of another user is
// left as it is (the administrator working in a service's data folder).
Status MakeOwnDirPrivate(const std::string& dir);

// Takes group and other access from a file this user wrote.
Status MakePrivateFile(const std::string& path);

// Set on the error of TryLockFile when another holder has the lock.
struct LockBusy {
  std::string holder;  // what the holder wrote: "pid N (note)"; empty when unreadable
};

// An exclusive advisory lock on a file, held while the object lives and dropped with it, or when the
// process ends however it ends.
class FileLock {
 public:
  ~FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view note);
  FileLock(std::string path, File f) : path_(std::move(path)), file_(std::move(f)) {}
  std::string path_;
  File file_;
};

// Takes the lock at path (the file made 0600 when missing) without waiting, and writes this process's id
// and note into it. When another holds it (another process, or another FileLock of this one), fails with
// a LockBusy payload naming the holder.
Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view note);

}  // namespace tarnwell::platform
