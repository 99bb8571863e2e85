#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "platform/file_access_windows.h"
#include "platform/file.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace fs = std::filesystem;

namespace {

// Every file is opened sharing read, write and delete with other handles, as a descriptor on Linux does:
// a file may be renamed over or removed while another part of the program (or another process) has it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte the advisory locks take. Windows locks are mandatory for the range they cover (another handle
// can neither read nor write it), so the lock stands far past any text a lock file holds: the holder's
// description stays readable by whoever is refused.
constexpr int64_t kLockOffset = int64_t(1) << 40;

// One ReadFile/WriteFile moves at most this much; larger spans are done in steps.
constexpr DWORD kMaxStep = DWORD(1) << 30;

// The system's text, with the payload for the kinds callers tell apart.
Error sysError(DWORD code) {
  Error e = ErrorFromCode(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return e.With(NotFound{});
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return e.With(AlreadyExists{});
    case ERROR_DIR_NOT_EMPTY:
      return e.With(NotEmpty{});
    default:
      return e;
  }
}

Failure failLast() {
  return Fail(sysError(GetLastError()));
}

HANDLE handleOf(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

std::intptr_t valueOf(HANDLE h) {
  return reinterpret_cast<std::intptr_t>(h);
}

OVERLAPPED at(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(uint64_t(off) & 0xffffffffu);
  ov.OffsetHigh = DWORD(uint64_t(off) >> 32);
  return ov;
}

// FILETIME counts 100 ns steps since 1601-01-01.
int64_t unixNanos(const FILETIME& ft) {
  constexpr int64_t kEpochDiff = 116444736000000000;  // 1601 to 1970, in 100 ns
  int64_t t = (int64_t(ft.dwHighDateTime) << 32) | int64_t(ft.dwLowDateTime);
  return (t - kEpochDiff) * 100;
}

Result<int64_t> pointer(HANDLE h, int64_t off, DWORD how) {
  LARGE_INTEGER to{}, now{};
  to.QuadPart = off;
  if (!SetFilePointerEx(h, to, &now, how)) return failLast();
  return int64_t(now.QuadPart);
}

// Positional reads and writes on a handle opened for synchronous use move its position. ReadAt and
// WriteAllAt must leave it alone, and several threads may read or write windows of one file at once, so
// each call goes through a handle of its own on the same file. When no second handle can be had (a file
// already removed), the call uses the file's own handle and puts the position back.
class Positional {
 public:
  Positional(HANDLE h, DWORD access) : own_(h) {
    h_ = ReOpenFile(h, access, kShareAll, 0);
    if (h_ == INVALID_HANDLE_VALUE) {
      h_ = own_;
      if (auto p = pointer(own_, 0, FILE_CURRENT)) saved_ = *p;
    }
  }
  ~Positional() {
    if (h_ != own_) {
      CloseHandle(h_);
    } else if (saved_ >= 0) {
      (void)pointer(own_, saved_, FILE_BEGIN);
    }
  }
  Positional(const Positional&) = delete;
  Positional& operator=(const Positional&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE own_;
  HANDLE h_;
  int64_t saved_ = -1;
};

Status lockRange(HANDLE h, bool wait, bool* busy) {
  OVERLAPPED ov = at(kLockOffset);
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(h, flags, 0, 1, 0, &ov)) return Ok();
  DWORD err = GetLastError();
  if (!wait && busy &&
      (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION || err == ERROR_IO_PENDING)) {
    *busy = true;
    return Ok();
  }
  return Fail(sysError(err));
}

// Whether a handle opened on a reparse point itself is a link: symbolic links and junctions lead
// elsewhere; other reparse points (cloud placeholders, deduplicated files) are the file itself.
bool isLink(HANDLE h, const BY_HANDLE_FILE_INFORMATION& bhi) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return (bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The facts about an open handle; link only where the handle was opened on a link itself.
Result<FileInfo> infoOfHandle(HANDLE h, bool mayBeLink) {
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h, &bhi)) return failLast();
  bool link = mayBeLink && isLink(h, bhi);
  FileInfo i;
  i.is_link = link;
  i.is_dir = !link && (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  i.is_regular = !link && !i.is_dir;
  i.size = i.is_regular ? (int64_t(bhi.nFileSizeHigh) << 32) | int64_t(bhi.nFileSizeLow) : 0;
  i.modified_ns = unixNanos(bhi.ftLastWriteTime);
  // The file index names the file on its volume; a file that replaces it by a rename has another one.
  i.id = (std::uint64_t(bhi.nFileIndexHigh) << 32) | std::uint64_t(bhi.nFileIndexLow);
  // No user and group ids on Windows: every file counts as this user's (see EffectiveUser).
  // No mode bits either: access is the folder's inherited ACL, which for this user's folders is theirs
  // alone, so the bits reported are the private ones (without write for a read-only file).
  if (i.is_dir) {
    i.perms = 0700;
  } else {
    i.perms = (bhi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
  }
  return i;
}

// The facts about a path from a handle opened for attributes only (no read or write access, so no other
// opener's sharing can stand in the way). Folders need backup semantics to be opened at all.
Result<FileInfo> infoOf(const std::string& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  auto i = infoOfHandle(h, !follow);
  CloseHandle(h);
  return i;
}

// The access and disposition of each way File::Open opens.
std::pair<DWORD, DWORD> openWays(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read:
      return {GENERIC_READ, OPEN_EXISTING};
    case File::Mode::ReadWrite:
      return {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING};
    case File::Mode::Create:
      return {GENERIC_WRITE, CREATE_ALWAYS};
    case File::Mode::CreateNew:
      return {GENERIC_WRITE, CREATE_NEW};
    case File::Mode::ReadWriteCreate:
      return {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS};
  }
  return {GENERIC_READ, OPEN_EXISTING};
}

DWORD attributesOf(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str());
}

// path split at its last separator (either slash): the folder ("" for none) and the name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return {"", path};
  return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

// A name for a temporary file that no other writer picks at the same time: this process and a counter,
// with the clock so a new process does not retrace an earlier one's names.
std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{:x}{:x}{:x}", GetCurrentProcessId(), GetTickCount64() & 0xffffff,
                     counter.fetch_add(1));
}

}  // namespace

File::~File() {
  if (h_ >= 0) CloseHandle(handleOf(h_));
}

File::File(File&& o) noexcept : h_(o.h_) {
  o.h_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) CloseHandle(handleOf(h_));
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

// perms has nothing to act on: a new file takes its folder's inherited ACL (see MakePrivateDir).
Result<File> File::Open(const std::string& path, Mode mode, unsigned /*perms*/) {
  auto [access, disposition] = openWays(mode);
  // No security attributes: the handle is not inherited by child processes (O_CLOEXEC on Linux).
  HANDLE h = CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  return File(valueOf(h));
}

Result<size_t> File::Read(std::span<char> buf) {
  DWORD n = 0;
  DWORD want = DWORD(std::min<size_t>(buf.size(), kMaxStep));
  if (::ReadFile(handleOf(h_), buf.data(), want, &n, nullptr)) return size_t(n);
  DWORD err = GetLastError();
  // A pipe whose writer closed its end reads as the end.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t(0);
  return Fail(sysError(err));
}

Result<size_t> File::ReadAt(int64_t off, std::span<char> buf) {
  Positional p(handleOf(h_), GENERIC_READ);
  size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED ov = at(off + int64_t(done));
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(buf.size() - done, kMaxStep));
    if (!::ReadFile(p.get(), buf.data() + done, want, &n, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return Fail(sysError(err));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(data.size(), kMaxStep));
    if (!::WriteFile(handleOf(h_), data.data(), want, &n, nullptr)) return failLast();
    if (n == 0) return Fail(Error("write: nothing was written"));
    data.remove_prefix(n);
  }
  return Ok();
}

Status File::WriteAllAt(int64_t off, std::string_view data) {
  Positional p(handleOf(h_), GENERIC_WRITE);
  while (!data.empty()) {
    OVERLAPPED ov = at(off);
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(data.size(), kMaxStep));
    if (!::WriteFile(p.get(), data.data(), want, &n, &ov)) return failLast();
    if (n == 0) return Fail(Error("write: nothing was written"));
    data.remove_prefix(n);
    off += n;
  }
  return Ok();
}

Result<int64_t> File::Position() const {
  return pointer(handleOf(h_), 0, FILE_CURRENT);
}

Result<int64_t> File::Seek(int64_t off, Whence whence) {
  return pointer(handleOf(h_), off, whence == Whence::End ? FILE_END : FILE_BEGIN);
}

// By the file's end-of-file information rather than SetEndOfFile, so the position stays where it was.
Status File::Truncate(int64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(handleOf(h_), FileEndOfFileInfo, &eof, sizeof eof)) return failLast();
  return Ok();
}

Status File::Sync() {
  if (!FlushFileBuffers(handleOf(h_))) return failLast();
  return Ok();
}

// Windows has no call to start a range's write-back or to announce a sequential read; its cache manager
// detects sequential reading by itself.
void File::StartWriteback(int64_t, int64_t) {}
void File::AdviseSequential() {}

std::optional<int64_t> File::RegularSize() const {
  HANDLE h = handleOf(h_);
  if (GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h, &bhi) || (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return std::nullopt;
  return int64_t(size.QuadPart);
}

Result<FileInfo> File::Info() const {
  return infoOfHandle(handleOf(h_), false);
}

// Windows has no permission bits: who may open a file is its ACL, inherited from its folder. Asking for
// bits changes nothing and is not an error, as on Linux for bits the file already has.
Status File::SetPerms(unsigned) {
  return Ok();
}

// Files carry no numeric owner here (see SetOwner by path).
Status File::SetOwner(std::uint32_t, std::uint32_t) {
  return Ok();
}

Result<bool> File::TryLock() {
  bool busy = false;
  if (auto st = lockRange(handleOf(h_), false, &busy); !st) return Fail(st.error());
  return !busy;
}

Status File::Lock() {
  return lockRange(handleOf(h_), true, nullptr);
}

Status File::Close() {
  if (h_ < 0) return Ok();
  HANDLE h = handleOf(h_);
  h_ = -1;
  if (!CloseHandle(h)) return failLast();
  return Ok();
}

Dir::~Dir() {
  if (h_ >= 0) CloseHandle(handleOf(h_));
}

Dir::Dir(Dir&& o) noexcept : path_(std::move(o.path_)), h_(o.h_) {
  o.h_ = -1;
}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) CloseHandle(handleOf(h_));
    path_ = std::move(o.path_);
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

// The folder held open for its facts; a link or junction there is refused, as O_NOFOLLOW does on Linux.
// The entries are then reached by path below it: Windows keeps no "relative to a folder" calls in its
// everyday API, and its folders are this user's by their ACLs (see MakePrivateDir).
Result<Dir> Dir::Open(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  Dir d(path, valueOf(h));
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h, &bhi)) return failLast();
  if (isLink(h, bhi)) return Fail(sysError(ERROR_CANT_ACCESS_FILE));
  if (!(bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(sysError(ERROR_DIRECTORY));
  return d;
}

std::string Dir::PathOf(const std::string& name) const {
  return path_.ends_with('/') || path_.ends_with('\\') ? path_ + name : path_ + "\\" + name;
}

Result<FileInfo> Dir::Info() const {
  return infoOfHandle(handleOf(h_), false);
}

// No bits and no numeric owners on Windows (see SetPerms and SetOwner by path).
Status Dir::SetPerms(unsigned) {
  return Ok();
}
Status Dir::SetOwner(std::uint32_t, std::uint32_t) {
  return Ok();
}

// A link at name is opened as itself and refused, not followed.
Result<File> Dir::OpenFile(const std::string& name, File::Mode mode, unsigned) const {
  auto [access, disposition] = openWays(mode);
  HANDLE h = CreateFileW(Widen(PathOf(name)).c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  File f = FileAccess::Adopt(h);
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (GetFileInformationByHandle(h, &bhi) && isLink(h, bhi)) return Fail(sysError(ERROR_CANT_ACCESS_FILE));
  return f;
}

Result<FileInfo> Dir::InfoOf(const std::string& name) const {
  return infoOf(PathOf(name), false);
}

Status Dir::Remove(const std::string& name) const {
  return RemoveFile(PathOf(name));
}

Status Dir::Rename(const std::string& from, const std::string& to) const {
  return platform::Rename(PathOf(from), PathOf(to));
}

// Renames are written through (see Rename): nothing is left to flush.
void Dir::Sync() const {}

Result<FileInfo> Info(const std::string& path) {
  return infoOf(path, true);
}

Result<FileInfo> InfoNoFollow(const std::string& path) {
  return infoOf(path, false);
}

bool Exists(const std::string& path) {
  return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
}

// Windows runs a file by its extension, not by a bit: programs and the scripts cmd.exe runs.
bool IsExecutable(const std::string& path) {
  auto i = Info(path);
  if (!i || !i->is_regular) return false;
  std::string ext = ToLowerASCII(PathExt(path));
  return ext == ".exe" || ext == ".bat" || ext == ".cmd" || ext == ".com";
}

Status MakeDir(const std::string& path, unsigned /*perms*/) {
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) return failLast();
  return Ok();
}

Status SetPerms(const std::string& path, unsigned) {
  if (attributesOf(path) == INVALID_FILE_ATTRIBUTES) return failLast();
  return Ok();
}

// Files carry no numeric owner here (Info reports 0): an administrator's process has nothing to hand over.
Status SetOwner(const std::string&, std::uint32_t, std::uint32_t) {
  return Ok();
}

// Windows names users by SID, not by number; every file reports owner 0, so this user is 0 as well.
std::uint32_t EffectiveUser() {
  return 0;
}

// A member of Administrators acting with that membership (an elevated process under UAC).
bool IsAdministrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &admins)) {
    return false;
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

Status RemoveFile(const std::string& path) {
  std::wstring w = Widen(path);
  if (DeleteFileW(w.c_str())) return Ok();
  DWORD err = GetLastError();
  // Removing an entry is the folder's business on Linux, whatever the file's own bits; the read-only
  // attribute would stop it here.
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      SetFileAttributesW(w.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
    if (DeleteFileW(w.c_str())) return Ok();
    err = GetLastError();
    SetFileAttributesW(w.c_str(), attrs);
  }
  return Fail(sysError(err));
}

Status RemoveEmptyDir(const std::string& path) {
  if (!RemoveDirectoryW(Widen(path).c_str())) return failLast();
  return Ok();
}

namespace {

// The system's own form of a full path (\??\C:\dir\name, \??\UNC\server\share\name): renames by handle take
// it.
std::optional<std::wstring> ntPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::nullopt;
  full.resize(n);
  if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// A rename over a file another handle holds open (a reader of the previous copy) is refused by MoveFileExW,
// even when every handle shares delete. With POSIX semantics (Windows 10 and later, NTFS) the name moves to
// the new file at once and the open handle keeps the old one, as on Linux.
bool renameOverOpen(const std::wstring& from, const std::wstring& to) {
  auto target = ntPath(to);
  if (!target) return false;
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  size_t nameBytes = target->size() * sizeof(wchar_t);
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(nameBytes);
  std::memcpy(info->FileName, target->data(), nameBytes);
  // FileRenameInfoEx (22): the headers name it only when built for a later Windows than this program needs.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  bool ok = SetFileInformationByHandle(h, kRenameInfoEx, info, DWORD(buf.size()));
  DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  return ok;
}

// Where POSIX semantics are missing (Windows before 10, FAT volumes, Wine): the open target steps aside under
// a hidden name, from takes the name, and the old file is removed (for good once its last handle closes).
// Not one step as on Linux: for a moment the name is missing. When from cannot take the name, the old file
// goes back.
bool renameStepAside(const std::wstring& from, const std::wstring& to) {
  size_t cut = to.find_last_of(L"/\\");
  std::wstring dir = cut == std::wstring::npos ? L"" : to.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? to : to.substr(cut + 1);
  std::wstring aside = dir + L"." + name + L".old-" + Widen(tempSuffix());
  if (!MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return false;
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    SetLastError(err);
    return false;
  }
  DeleteFileW(aside.c_str());
  return true;
}

}  // namespace

// Write-through: the rename is on the disk when the call returns, which is what SyncDir does on Linux.
Status Rename(const std::string& from, const std::string& to) {
  std::wstring wfrom = Widen(from), wto = Widen(to);
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Ok();
  DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
    // Only a regular file is stepped aside; a folder in the way stays a refusal, as on Linux.
    DWORD attrs = GetFileAttributesW(wto.c_str());
    bool fileInTheWay = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    if (renameOverOpen(wfrom, wto) || (fileInTheWay && renameStepAside(wfrom, wto))) return Ok();
  }
  return Fail(sysError(err));
}

// Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target in the same step as the rename.
Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return failLast();
  return Ok();
}

// Renames are written through (see Rename) and a new file's entry goes with FlushFileBuffers on the file;
// Windows has no flush for a folder's entries.
void SyncDir(const std::string&) {}

std::optional<std::uint64_t> FreeSpace(const std::string& folder) {
  ULARGE_INTEGER mine{}, total{}, free{};
  // The first figure is what this user may still fill (quotas included), as statvfs's f_bavail.
  if (!GetDiskFreeSpaceExW(Widen(folder).c_str(), &mine, &total, &free)) return std::nullopt;
  // The system answers for a missing folder by its volume; a missing folder is unknown, as on Linux.
  DWORD attrs = attributesOf(folder);
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return std::uint64_t(mine.QuadPart);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned perms) {
  auto [dir, name] = splitPath(path);
  std::string tmp;
  Result<File> f = Fail(Error("no temporary name"));
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = dir + "." + name + ".tmp-" + tempSuffix();
    f = File::Open(tmp, File::Mode::CreateNew, perms);
    if (f || !IsAlreadyExists(f.error())) break;
  }
  if (!f) return Fail(f.error().Wrapf("open {}", tmp));
  auto fail = [&](Error e) {
    (void)f->Close();
    DeleteFileW(Widen(tmp).c_str());
    return Fail(std::move(e));
  };
  if (auto st = f->WriteAll(data); !st) return fail(st.error().Wrapf("write {}", path));
  if (auto st = f->Sync(); !st) return fail(st.error().Wrapf("sync {}", path));
  if (auto st = f->Close(); !st) return fail(st.error().Wrapf("close {}", path));
  if (auto st = Rename(tmp, path); !st) {
    DeleteFileW(Widen(tmp).c_str());
    return Fail(st.error().Wrapf("rename {}", path));
  }
  return Ok();
}

// %TEMP%\Tarnwell: the temporary folder Windows gives each user lies in their profile, where only they
// (with SYSTEM and the administrators) have access.
Result<std::string> WorkDir() {
  DWORD n = GetTempPathW(0, nullptr);
  if (n == 0) return Fail(LastError().Wrap("pasta de trabalho: pasta temporária"));
  std::wstring buf(n, L'\0');
  n = GetTempPathW(n, buf.data());
  if (n == 0) return Fail(LastError().Wrap("pasta de trabalho: pasta temporária"));
  buf.resize(n);
  if (!buf.empty() && buf.back() != L'\\' && buf.back() != L'/') buf += L'\\';
  return MakePrivateDir(Narrow(buf) + "Tarnwell");
}

// Windows has no mode bits to take away: a folder made here inherits its parent's ACL, and under this user's
// profile (%TEMP%, %LOCALAPPDATA%, %APPDATA%, where the program keeps its folders) that ACL grants only this
// user, SYSTEM and the administrators. A folder elsewhere keeps what its parent grants; rewriting ACLs is
// not done here. The owner check of Linux has no counterpart either (files report no numeric owner).
Result<std::string> MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return Fail(Error("pasta vazia"));
  fs::path p = fs::path(Widen(dir)).lexically_normal();
  // Missing levels are made one at a time below the root ("C:\", "\\server\share\").
  fs::path cur = p.root_path();
  for (const auto& part : p.relative_path()) {
    if (part.empty()) continue;
    cur /= part;
    if (CreateDirectoryW(cur.c_str(), nullptr)) continue;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) continue;
    // A level this user may not make (a share's root) is fine when it is there already.
    DWORD attrs = GetFileAttributesW(cur.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return Fail(sysError(err).Wrapf("mkdir {}", Narrow(cur.wstring())));
  }
  std::wstring w = p.wstring();
  while (w.size() > 1 && (w.back() == L'\\' || w.back() == L'/') && w != p.root_path().wstring())
    w.pop_back();
  std::string d = Narrow(w);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(LastError().Wrapf("stat {}", d));
  // A link or junction could lead anywhere, as a symbolic link on Linux.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Failf("{} não é uma pasta", Quote(d));
  }
  return d;
}

// As MakePrivateDir: a new folder takes its parent's ACL, and there are no bits to take away.
Status MakeOwnDirPrivate(const std::string& dir) {
  if (dir.empty()) return Fail(Error("pasta vazia"));
  std::error_code ec;
  fs::create_directories(fs::path(Widen(dir)), ec);
  if (ec) return Fail(Error(ec.message()).Wrapf("mkdir {}", dir));
  return Ok();
}

// As for folders: the file took its folder's ACL when it was made, and there are no bits to take away.
Status MakePrivateFile(const std::string& path) {
  if (attributesOf(path) == INVALID_FILE_ATTRIBUTES) return Fail(LastError().Wrapf("stat {}", path));
  return Ok();
}

Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view note) {
  // The link itself rather than what it leads to (O_NOFOLLOW on Linux): refused below.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError().Wrapf("open {}", path));
  File f = FileAccess::Adopt(h);
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (GetFileInformationByHandle(h, &bhi) && (bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail(ErrorFromCode(ERROR_CANT_ACCESS_FILE).Wrapf("open {}", path));
  }
  bool busy = false;
  if (auto st = lockRange(h, false, &busy); !st) return Fail(st.error().Wrapf("lock {}", path));
  if (busy) {
    char buf[512];
    std::string holder;
    if (auto n = f.ReadAt(0, buf); n && *n > 0) holder = TrimSpace(std::string_view(buf, *n));
    return Fail(Error::Format("{} está em uso{}", path, holder.empty() ? "" : " por " + holder)
                    .With(LockBusy{holder}));
  }
  // The holder's description is for whoever is refused; a failed write leaves the lock held all the same.
  std::string text =
      fmt::format("pid {}{}\n", GetCurrentProcessId(), note.empty() ? "" : fmt::format(" ({})", note));
  if (f.Truncate(0)) (void)f.WriteAllAt(0, text);
  return std::unique_ptr<FileLock>(new FileLock(path, std::move(f)));
}

}  // namespace tarnwell::platform
