// One running copy per user on Windows: a named mutex in the session's namespace says who is first, and a
// named pipe only this user may open carries a later launch's arguments to it. Both names carry the
// user's SID, so other users' copies neither collide with nor reach ours.
#include <windows.h>
// sddl.h and aclapi.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <future>
#include <thread>

#include "base/logkv.h"
#include "platform/handle_windows.h"
#include "platform/single_instance.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr DWORD kIOTimeoutMs = 2000;

// The user this process runs as, and the owner it gives what it makes (the Administrators group for an
// elevated administrator), from the process token.
struct TokenSids {
  std::vector<char> user, owner;
  PSID User() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
  PSID Owner() { return reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner; }
};

Result<std::vector<char>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) return Fail(LastError());
  return buf;
}

Result<TokenSids> tokenSids() {
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return Fail(LastError().Wrap("process token"));
  OwnedHandle token(t);
  auto user = tokenInfo(t, TokenUser);
  if (!user) return Fail(user.error().Wrap("token user"));
  auto owner = tokenInfo(t, TokenOwner);
  if (!owner) return Fail(owner.error().Wrap("token owner"));
  return TokenSids{std::move(*user), std::move(*owner)};
}

Result<std::wstring> sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return Fail(LastError());
  std::wstring out(s);
  LocalFree(s);
  return out;
}

// A security descriptor from its SDDL text, freed with the object.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd) LocalFree(sd);
  }
};

// Full access for this user alone, not inherited from the parent (P), passed on to what is made inside
// (OICI) for a folder.
Status privateDescriptor(Descriptor& d, const std::wstring& sid, bool container) {
  std::wstring sddl = L"D:P(A;" + std::wstring(container ? L"OICI" : L"") + L";GA;;;" + sid + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &d.sd, nullptr)) {
    return Fail(LastError());
  }
  return Ok();
}

Error notPrivate(const std::string& dir) {
  return Error::Format("{} is not a private folder of this user", dir);
}

// Finishes an overlapped read or write within the time limit (or until stop is set); a timed-out one is
// cancelled. More: a message longer than the buffer, the rest still to read.
enum class Io { Done, More, Failed };
Io await(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD& n, DWORD timeoutMs, HANDLE stop = nullptr) {
  n = 0;
  if (!started) {
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ov.hEvent, stop};
      if (WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs) != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
        GetOverlappedResult(h, &ov, &n, TRUE);
        return Io::Failed;
      }
    } else if (err != ERROR_MORE_DATA) {
      return Io::Failed;
    }
  }
  if (GetOverlappedResult(h, &ov, &n, FALSE)) return Io::Done;
  return GetLastError() == ERROR_MORE_DATA ? Io::More : Io::Failed;
}

// One whole message, at most kMaxMessage bytes.
bool readMessage(HANDLE h, OVERLAPPED& ov, std::string& out, HANDLE stop = nullptr) {
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    Io r = await(h, ov, ReadFile(h, buf, sizeof buf, nullptr, &ov), n, kIOTimeoutMs, stop);
    if (r == Io::Failed) return false;
    out.append(buf, n);
    if (out.size() > kMaxMessage) return false;
    if (r == Io::Done) return true;
  }
}

bool writeMessage(HANDLE h, OVERLAPPED& ov, std::string_view data, HANDLE stop = nullptr) {
  DWORD n = 0;
  return await(h, ov, WriteFile(h, data.data(), DWORD(data.size()), nullptr, &ov), n, kIOTimeoutMs, stop) ==
             Io::Done &&
         n == data.size();
}

// The message, as on Linux: the working folder, then each argument, every field ended by a 0 byte.
std::string encode(const SecondLaunch& l) {
  std::string out = l.cwd;
  out += '\0';
  for (const auto& a : l.args) {
    out += a;
    out += '\0';
  }
  return out;
}

SecondLaunch decode(const std::string& msg) {
  SecondLaunch l;
  size_t pos = 0;
  bool first = true;
  while (pos < msg.size()) {
    size_t end = msg.find('\0', pos);
    if (end == std::string::npos) end = msg.size();
    std::string field = msg.substr(pos, end - pos);
    if (first) {
      l.cwd = std::move(field);
      first = false;
    } else {
      l.args.push_back(std::move(field));
    }
    pos = end + 1;
  }
  return l;
}

// Tells the running instance about this launch; true when it acknowledged.
bool notifyRunning(const std::wstring& pipe, const SecondLaunch& self) {
  std::string msg = encode(self);
  if (msg.size() > kMaxMessage) return false;
  // Identification only: whoever serves the pipe learns who we are but cannot act as us.
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  OwnedHandle h(
      CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.h && GetLastError() == ERROR_PIPE_BUSY && WaitNamedPipeW(pipe.c_str(), kIOTimeoutMs)) {
    h.h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h.h == INVALID_HANDLE_VALUE) h.h = nullptr;
  }
  if (!h.h) return false;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(h.h, &mode, nullptr, nullptr)) return false;
  OwnedHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.h) return false;
  OVERLAPPED ov{};
  ov.hEvent = ev.h;
  if (!writeMessage(h.h, ov, msg)) return false;
  std::string answer;
  return readMessage(h.h, ov, answer) && answer == "ok\n";
}

}  // namespace

struct InstanceGuard::Impl {
  std::wstring mutexName, pipeName;
  std::string pipePath;  // pipeName in UTF-8, for SocketPath
  std::wstring sid;
  HANDLE mutex = nullptr;
  HANDLE stop = nullptr;  // set to end the listener
  std::function<void(const SecondLaunch&)> onSecond;
  std::thread thread;

  ~Impl() {
    if (mutex) CloseHandle(mutex);
    if (stop) CloseHandle(stop);
  }

  HANDLE makePipe() {
    Descriptor d;
    if (!privateDescriptor(d, sid, false)) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
    // The first instance of the name: should anyone else have made a pipe by that name, we fail here
    // rather than share it.
    return CreateNamedPipeW(
        pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
        DWORD(kMaxMessage), 0, &sa);
  }

  // The listener thread. A mutex belongs to the thread that took it, so this thread takes it and keeps it
  // as long as it serves; taken answers whether it did (or why the pipe could not be made).
  void run(std::promise<Result<bool>>& taken) {
    DWORD w = WaitForSingleObject(mutex, 0);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
      taken.set_value(false);
      return;
    }
    HANDLE pipe = makePipe();
    if (pipe == INVALID_HANDLE_VALUE) {
      Error e = LastError().Wrapf("create {}", pipePath);
      ReleaseMutex(mutex);
      taken.set_value(Fail(e));
      return;
    }
    taken.set_value(true);
    serve(pipe);
    // The pipe goes before the mutex, so the next first launch never finds ours.
    CloseHandle(pipe);
    ReleaseMutex(mutex);
  }

  void serve(HANDLE pipe) {
    OwnedHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev.h) {
      logkv::Warn("single instance: no event", {{"error", LastError().Text()}});
      return;
    }
    while (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
      OVERLAPPED ov{};
      ov.hEvent = ev.h;
      ResetEvent(ev.h);
      BOOL connected = ConnectNamedPipe(pipe, &ov);
      DWORD err = GetLastError();
      if (!connected && err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {ev.h, stop};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(pipe, &ov);
          DWORD n;
          GetOverlappedResult(pipe, &ov, &n, TRUE);
          return;
        }
        DWORD n;
        connected = GetOverlappedResult(pipe, &ov, &n, FALSE);
      } else if (!connected && err == ERROR_PIPE_CONNECTED) {
        connected = TRUE;
      }
      if (connected) {
        handle(pipe, ov);
      } else {
        logkv::Warn("single instance: connect failed", {{"error", LastError().Text()}});
      }
      DisconnectNamedPipe(pipe);
    }
  }

  void handle(HANDLE pipe, OVERLAPPED& ov) {
    std::string msg;
    if (!readMessage(pipe, ov, msg, stop)) return;
    if (onSecond) onSecond(decode(msg));
    if (!writeMessage(pipe, ov, "ok\n", stop)) return;
    // Disconnecting drops what the client has not read yet: wait for it to close its end first.
    char b;
    DWORD n;
    await(pipe, ov, ReadFile(pipe, &b, 1, nullptr, &ov), n, kIOTimeoutMs, stop);
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() {
  Release();
}
const std::string& InstanceGuard::SocketPath() const {
  return impl_->pipePath;
}

void InstanceGuard::Release() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    SetEvent(impl_->stop);
    impl_->thread.join();
  }
  impl_.reset();
}

// Made with this user alone allowed in; one that is there already must be a real folder (not a link)
// owned by this user, and gets the same access list, put in place of whatever it had. Its owner could
// always change that list back, so setting it is as good as checking it.
Result<std::string> EnsurePrivateDir(const std::string& dir) {
  auto sids = tokenSids();
  if (!sids) return Fail(sids.error());
  auto sid = sidText(sids->User());
  if (!sid) return Fail(sid.error());
  Descriptor d;
  if (auto st = privateDescriptor(d, *sid, true); !st) return Fail(st.error());
  std::wstring wdir = Widen(dir);
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  if (!CreateDirectoryW(wdir.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(LastError().Wrapf("create {}", dir));
  }
  DWORD attrs = GetFileAttributesW(wdir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(LastError().Wrapf("stat {}", dir));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return Fail(notPrivate(dir));

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                   nullptr, nullptr, &held);
  if (rc != ERROR_SUCCESS) return Fail(ErrorFromCode(rc).Wrapf("owner of {}", dir));
  bool ours = owner && (EqualSid(owner, sids->User()) || EqualSid(owner, sids->Owner()));
  LocalFree(held);
  if (!ours) return Fail(notPrivate(dir));

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted);
  rc = SetNamedSecurityInfoW(wdir.data(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(ErrorFromCode(rc).Wrapf("make {} private", dir));
  return dir;
}

// %LOCALAPPDATA%\Tarnwell: this user's, on this machine only (not carried with a roaming profile).
Result<std::string> RuntimeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(Error("LOCALAPPDATA is not set"));
  return EnsurePrivateDir(Narrow(std::wstring_view(buf, n)) + "\\Tarnwell");
}

Result<std::unique_ptr<InstanceGuard>> ClaimSingleInstance(
    const InstanceOptions& opts, const SecondLaunch& self,
    std::function<void(const SecondLaunch&)> onSecond) {
  auto sids = tokenSids();
  if (!sids) return Fail(sids.error());
  auto sid = sidText(sids->User());
  if (!sid) return Fail(sid.error());
  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->sid = *sid;
  std::wstring name = Widen(opts.id) + L"-" + *sid;
  impl->mutexName = L"Local\\" + name;
  impl->pipeName = L"\\\\.\\pipe\\" + name;
  impl->pipePath = Narrow(impl->pipeName);
  impl->onSecond = std::move(onSecond);
  impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl->stop) return Fail(LastError().Wrap("instance event"));
  impl->mutex = CreateMutexW(nullptr, FALSE, impl->mutexName.c_str());
  if (!impl->mutex) return Fail(LastError().Wrapf("open {}", Narrow(impl->mutexName)));

  auto deadline = std::chrono::steady_clock::now() + opts.wait;
  for (;;) {
    std::promise<Result<bool>> taken;
    auto answer = taken.get_future();
    InstanceGuard::Impl* raw = impl.get();
    std::thread listener([raw, taken = std::move(taken)]() mutable { raw->run(taken); });
    auto first = answer.get();
    if (first && *first) {
      impl->thread = std::move(listener);
      return std::make_unique<InstanceGuard>(std::move(impl));
    }
    listener.join();
    if (!first) return Fail(first.error());
    if (notifyRunning(impl->pipeName, self)) return std::unique_ptr<InstanceGuard>();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("another Tarnwell holds {} but does not answer on {}", Narrow(impl->mutexName),
                   impl->pipePath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarnwell::platform
