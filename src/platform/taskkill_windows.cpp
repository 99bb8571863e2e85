// Force-ending processes by image name: the system's process list (a Toolhelp snapshot), each match opened
// for termination and ended at once, with the lines and exit codes "taskkill /IM name /F" gives.
#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/kill_windows.h"
#include "platform/taskkill.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

struct Match {
  DWORD pid;
  std::string image;  // as the system names it: the tool reports that spelling, not the one asked for
};

}  // namespace

std::vector<std::string> RunningImageNames() {
  std::vector<std::string> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self || e.th32ProcessID == 0) continue;
    out.push_back(Narrow(e.szExeFile));
  }
  CloseHandle(snap);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

KillOutcome KillByImageName(const std::string& name) {
  KillOutcome out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    out.exitCode = 1;
    out.output = fmt::format("ERROR: cannot list processes: {}\n", LastError().Text());
    return out;
  }
  std::wstring wanted = Widen(name);
  DWORD self = GetCurrentProcessId();
  std::vector<Match> matched;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self || e.th32ProcessID == 0) continue;
    if (sameName(e.szExeFile, wanted)) matched.push_back({e.th32ProcessID, Narrow(e.szExeFile)});
  }
  CloseHandle(snap);
  if (matched.empty()) {
    out.exitCode = 128;
    out.output = fmt::format("ERROR: The process \"{}\" not found.\n", name);
    return out;
  }
  for (const auto& m : matched) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, m.pid);
    bool ended = h && TerminateProcess(h, kKilledExitCode);
    DWORD err = ended ? 0 : GetLastError();
    // Ended: gone once the call returns, as the tool answers. A process that ended meanwhile counts too.
    if (ended) WaitForSingleObject(h, 5000);
    if (!h && err == ERROR_INVALID_PARAMETER) ended = true;
    if (h) CloseHandle(h);
    if (ended) {
      out.output +=
          fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.\n", m.image, m.pid);
    } else {
      out.exitCode = 1;
      out.output += fmt::format("ERROR: The process \"{}\" with PID {} could not be terminated: {}\n",
                                m.image, m.pid, ErrorFromCode(err).Text());
    }
  }
  return out;
}

}  // namespace tarnwell::platform
