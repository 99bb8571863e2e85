// Child processes on Windows: CreateProcessW with the child's standard handles the only ones it inherits,
// a job object standing in for the process group, and the process handles kept here until Reap.
#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/file_access_windows.h"
#include "platform/handle_windows.h"
#include "platform/kill_windows.h"
#include "platform/process.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

HANDLE handleOf(const File* f) {
  return reinterpret_cast<HANDLE>(f->Native());
}

// The children started here and not reaped yet. Holding the process handle keeps its id from being reused.
struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // the job it and its descendants run in; null without ownGroup
};
std::mutex childrenMu;
std::map<ProcessId, Child> children;

// One child is set up at a time: the handles made inheritable for it must not reach another started at
// the same moment, should the system not honour the handle list (older Wine does not).
std::mutex spawnMu;

Error spawnError(DWORD code) {
  Error e = ErrorFromCode(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return e.With(NotFound{});
  return e;
}

// One argument as the C runtime's parser (CommandLineToArgvW, MSVCRT) splits it back: quoted when it holds
// blanks or quotes or is empty; backslashes doubled only where a quote follows them.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLine(const SpawnRequest& req) {
  std::wstring line;
  for (size_t i = 0; i < req.argv.size(); ++i) {
    if (i > 0) line += L' ';
    if (i > 0 && req.verbatimArgs) {
      line += Widen(req.argv[i]);
    } else {
      appendQuoted(line, Widen(req.argv[i]));
    }
  }
  return line;
}

// The variable's name: up to the first "=" after the first character (the hidden per-drive folders are
// named "=C:").
std::wstring_view envName(std::wstring_view kv) {
  size_t eq = kv.find(L'=', 1);
  return kv.substr(0, eq == std::wstring_view::npos ? kv.size() : eq);
}

bool nameLess(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The block CreateProcessW takes: sorted by name without regard to case as Windows keeps it, one entry a
// name (names differ only in case count as one; the last given wins), each ended by a 0, then a 0.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& kv : env) entries.push_back(Widen(kv));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return nameLess(envName(a), envName(b));
  });
  std::wstring block;
  for (size_t i = 0; i < entries.size(); ++i) {
    bool replaced = i + 1 < entries.size() && !nameLess(envName(entries[i]), envName(entries[i + 1]));
    if (replaced) continue;
    block += entries[i];
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The child's standard handles: inheritable copies of the given ends, or of the null device.
struct StdHandles {
  OwnedHandle in, out, err;
  OwnedHandle nul;
  std::vector<HANDLE> list;  // each handle once, for the handle list

  Status set(OwnedHandle& into, const File* f) {
    if (!f) {
      if (!nul.h) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
        if (!nul.h) return Fail(LastError().Wrap("open NUL"));
        list.push_back(nul.h);
      }
      return Ok();
    }
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(f), GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return Fail(LastError());
    }
    into.h = dup;
    list.push_back(dup);
    return Ok();
  }
};

// Starts the process suspended when it must join a job before it runs any code of its own.
Result<PROCESS_INFORMATION> create(const SpawnRequest& req, STARTUPINFOEXW& si, DWORD flags) {
  std::wstring app = Widen(req.exe);
  std::wstring line = commandLine(req);
  std::wstring env = environmentBlock(req.env);
  std::wstring dir = Widen(req.dir);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  if (!ok && (flags & CREATE_BREAKAWAY_FROM_JOB) && GetLastError() == ERROR_ACCESS_DENIED) {
    // The job this program runs in does not let children leave it: started inside it, as the system would.
    ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags & ~DWORD(CREATE_BREAKAWAY_FROM_JOB), env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  }
  if (!ok) return Fail(spawnError(GetLastError()));
  return pi;
}

// The %ComSpec% interpreter, else the system's own cmd.exe.
std::string commandInterpreter() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"ComSpec", buf, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return Narrow(std::wstring_view(buf, n));
  n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return Narrow(std::wstring_view(buf, n)) + "\\cmd.exe";
  return "cmd.exe";
}

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return Narrow(v);
}

// One argument of a line cmd.exe hands to a batch file: quoted (inner quotes doubled) when it holds what
// cmd.exe would split on or act on.
std::string cmdArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t&|<>^(),;=\"") == std::string::npos) return arg;
  return "\"" + ReplaceAll(arg, "\"", "\"\"") + "\"";
}

// The system folder (System32), where the system's own programs are.
Result<std::string> systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(LastError().Wrap("GetSystemDirectory"));
  return Narrow(std::wstring_view(buf, n));
}

// Starts the child; with keep, it is held here (its handle, its job) until Reap, else let go at once.
Result<ProcessId> spawn(const SpawnRequest& req, bool keep) {
  std::lock_guard spawning(spawnMu);
  StdHandles std;
  if (auto st = std.set(std.in, req.stdinFrom); !st) return Fail(st.error());
  if (auto st = std.set(std.out, req.stdoutTo); !st) return Fail(st.error());
  // One copy for both when standard error joins standard output: the list takes each handle once.
  bool errIsOut = req.stderrTo && req.stderrTo == req.stdoutTo;
  if (!errIsOut) {
    if (auto st = std.set(std.err, req.stderrTo); !st) return Fail(st.error());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std.in.h ? std.in.h : std.nul.h;
  si.StartupInfo.hStdOutput = std.out.h ? std.out.h : std.nul.h;
  si.StartupInfo.hStdError = errIsOut ? std.out.h : (std.err.h ? std.err.h : std.nul.h);

  // Only the handles listed here are inherited, whatever else is inheritable in this process.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return Fail(LastError().Wrap("attribute list"));
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, std.list.data(),
                                 std.list.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    return Fail(LastError().Wrap("handle list"));
  }
  si.lpAttributeList = list;

  bool inJob = req.ownGroup && !req.detached;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (req.hideWindow) flags |= CREATE_NO_WINDOW;
  // Like a process group of its own on Linux: Ctrl+C at our console is ours to handle, not the child's.
  if (req.ownGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  if (inJob) flags |= CREATE_SUSPENDED;
  if (req.detached) flags |= CREATE_BREAKAWAY_FROM_JOB;
  auto pi = create(req, si, flags);
  DeleteProcThreadAttributeList(list);
  if (!pi) return Fail(pi.error());
  OwnedHandle thread(pi->hThread);

  // The job takes the child before it runs, so everything it starts is in it too. Without a job (the
  // system refused one) a kill ends the child alone.
  OwnedHandle job;
  if (inJob) {
    job.reset(CreateJobObjectW(nullptr, nullptr));
    if (job.h && !AssignProcessToJobObject(job.h, pi->hProcess)) CloseHandle(job.release());
    ResumeThread(thread.h);
  }
  if (!keep) {
    CloseHandle(pi->hProcess);
    return ProcessId(pi->dwProcessId);
  }
  std::lock_guard lock(childrenMu);
  children[ProcessId(pi->dwProcessId)] = Child{pi->hProcess, job.release()};
  return ProcessId(pi->dwProcessId);
}

// The line after /C for a script and its arguments (see ScriptCommand).
std::string scriptLine(const std::string& path, const std::vector<std::string>& args) {
  // cmd.exe reads "/" as the start of a switch, even inside a program's path.
  std::string line = cmdArg(ReplaceAll(path, "/", "\\"));
  for (const auto& a : args) line += " " + cmdArg(a);
  return line;
}

}  // namespace

Result<ProcessId> SpawnProcess(const SpawnRequest& req) {
  return spawn(req, true);
}

void KillProcess(ProcessId pid, bool group) {
  std::lock_guard lock(childrenMu);
  auto it = children.find(pid);
  if (it == children.end()) return;
  // The whole job, even when the child itself has ended: what it started may still run (as kill(-pgid)).
  if (group && it->second.job) {
    TerminateJobObject(it->second.job, kKilledExitCode);
  } else {
    TerminateProcess(it->second.process, kKilledExitCode);
  }
}

void WaitEnded(ProcessId pid) {
  HANDLE h = nullptr;
  {
    std::lock_guard lock(childrenMu);
    auto it = children.find(pid);
    if (it == children.end()) return;
    h = it->second.process;
  }
  // Only Reap closes the handle, and it is not called before this returns.
  WaitForSingleObject(h, INFINITE);
}

ExitState Reap(ProcessId pid) {
  WaitEnded(pid);
  Child c;
  {
    std::lock_guard lock(childrenMu);
    auto it = children.find(pid);
    if (it == children.end()) return {};
    c = it->second;
    children.erase(it);
  }
  DWORD code = 0;
  BOOL got = GetExitCodeProcess(c.process, &code);
  CloseHandle(c.process);
  // The job stays as it is: what the child left running goes on, as a process group's members do.
  if (c.job) CloseHandle(c.job);
  ExitState s;
  if (!got) return s;
  if (code == kKilledExitCode) {
    s.signal = kKilledSignal;
    s.signalName = "killed";
    return s;
  }
  s.exited = true;
  s.code = static_cast<int>(code);
  return s;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(Narrow(p));
  FreeEnvironmentStringsW(block);
  return env;
}

Result<PipeEnds> MakePipe() {
  HANDLE r = nullptr, w = nullptr;
  // Not inheritable: SpawnProcess hands a child its own copies. The buffer holds a whole standard input
  // (process::kMaxInput) written before the child starts.
  if (!CreatePipe(&r, &w, nullptr, 64 * 1024)) return Fail(LastError());
  return PipeEnds{FileAccess::Adopt(r), FileAccess::Adopt(w)};
}

// An anonymous pipe cannot be waited on for data (it has no overlapped mode, and File reads it with plain
// ReadFile): its fill is looked at, with short sleeps that grow while nothing comes. A pipe whose writers
// have all gone, or a handle that is no pipe, counts as readable: the read then sees the end, or the error.
Result<std::vector<bool>> WaitReadable(std::span<const File* const> files) {
  std::vector<bool> ready(files.size(), false);
  for (DWORD pause = 0;; pause = std::min<DWORD>(pause ? pause * 2 : 1, 16)) {
    bool any = false;
    for (size_t i = 0; i < files.size(); ++i) {
      DWORD avail = 0;
      ready[i] = !PeekNamedPipe(handleOf(files[i]), nullptr, 0, nullptr, &avail, nullptr) || avail > 0;
      any = any || ready[i];
    }
    if (any) return ready;
    Sleep(pause);
  }
}

bool IsProgramPath(const std::string& name) {
  return name.find_first_of("\\/") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

std::vector<std::string> ProgramCandidates(const std::string& name) {
  std::vector<std::string> exts;
  std::string pathext = envVar(L"PATHEXT");
  for (auto& e : Split(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ";")) {
    if (!e.empty()) exts.push_back(e);
  }
  // A name that already ends in one of them is tried as it is; another gets each in turn.
  auto withExts = [&](const std::string& base, std::vector<std::string>& out) {
    std::string ext = PathExt(base);
    if (!ext.empty() &&
        std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return EqualFold(e, ext); })) {
      out.push_back(base);
      return;
    }
    for (const auto& e : exts) out.push_back(base + e);
  };
  std::vector<std::string> out;
  if (IsProgramPath(name)) {
    withExts(name, out);
    return out;
  }
  for (auto dir : Split(envVar(L"PATH"), ";")) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    bool sep = dir.back() == '\\' || dir.back() == '/';
    withExts(dir + (sep ? "" : "\\") + name, out);
  }
  return out;
}

// cmd.exe takes what follows /C as one line, read by its own rules: with /S it drops the outer quotes
// and keeps the rest as written. /D leaves out the AutoRun commands a user may have set for consoles.
ShellInvocation ShellCommand(const std::string& command) {
  return {.program = commandInterpreter(),
          .args = {"/D", "/S", "/C", "\"" + command + "\""},
          .verbatimArgs = true};
}

ShellInvocation ScriptCommand(const std::string& path, const std::vector<std::string>& args) {
  return ShellCommand(scriptLine(path, args));
}

// Not %ComSpec%, and not cmd.exe by a search: both can be changed by what runs before us. The system
// folder as working folder keeps a program the script names (powershell.exe) from being found in the
// current folder, which cmd.exe searches before PATH.
Status StartDetachedScript(const std::string& path) {
  auto sys = systemDir();
  if (!sys) return Fail(sys.error());
  ShellInvocation sh = ShellCommand(scriptLine(path, {}));
  SpawnRequest req{.exe = *sys + "\\cmd.exe", .env = CurrentEnvironment(), .dir = *sys};
  req.argv = {req.exe};
  req.argv.insert(req.argv.end(), sh.args.begin(), sh.args.end());
  req.verbatimArgs = true;
  req.hideWindow = true;
  req.detached = true;
  auto pid = spawn(req, false);
  if (!pid) return Fail(pid.error().Wrapf("{}", req.exe));
  return Ok();
}

ProcessId CurrentProcessId() {
  return ProcessId(GetCurrentProcessId());
}

}  // namespace tarnwell::platform
