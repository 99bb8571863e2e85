// A stand-in for Firebird's gbak on Windows, for the end-to-end checks under Wine where no Firebird
// server runs. From the program's side it behaves like gbak 3:
//   -z                        prints the version line
//   -b [-v …] -user U DSN OUT copies a real .fbk (TARNWELL_FAKE_GBAK_FBK) to OUT, with verbose lines
//   -c [-v …] -user U FBK FDB the restore test: FBK must hold the same bytes as that .fbk; writes FDB
//                             (FBK "stdin": the backup is read from standard input, to its end)
// A database named through a server ("host/port:path") wants the password, from ISC_PASSWORD as with
// gbak: it must equal TARNWELL_FAKE_GBAK_PASSWORD, else the run fails with gbak's own login error. A plain
// file path is the embedded engine's, which asks for none. With TARNWELL_FAKE_GBAK_LOG set, each call appends its
// arguments there (one line per call, arguments separated by " | "), so a test sees what gbak was given.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

void write(DWORD which, const std::string& s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(which), s.data(), DWORD(s.size()), &n, nullptr);
}
void out(const std::string& line) { write(STD_OUTPUT_HANDLE, "gbak:" + line + "\r\n"); }
int fail(const std::string& line) {
  write(STD_ERROR_HANDLE, "gbak: ERROR:" + line + "\r\ngbak:Exiting before completion due to errors\r\n");
  return 1;
}

bool readAll(const std::wstring& path, std::string& data) {
  if (path == L"stdin") {
    data.clear();
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
    return true;
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  data.clear();
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(h);
  return true;
}

// Writes in small pieces, as gbak does, so a reader following the file sees it grow.
bool writeAll(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < data.size(); at += 512) {
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(512, data.size() - at));
    ok = WriteFile(h, data.data() + at, want, &n, nullptr) && n == want;
  }
  return CloseHandle(h) && ok;
}

// "host:path" or "host/port:path"; a drive path such as C:\Dados\X.FDB is a file of this machine.
bool onServer(const std::wstring& dsn) {
  size_t colon = dsn.find(L':');
  return colon != std::wstring::npos && colon > 1;
}

void logCall(int argc, wchar_t** argv) {
  std::wstring path = env(L"TARNWELL_FAKE_GBAK_LOG");
  if (path.empty()) return;
  std::string line;
  for (int i = 1; i < argc; i++) line += (i > 1 ? " | " : "") + narrow(argv[i]);
  line += "\n";
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, line.data(), DWORD(line.size()), &n, nullptr);
  CloseHandle(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  logCall(argc, argv);
  bool backup = false, restore = false, verbose = false;
  std::wstring user = env(L"ISC_USER");
  std::vector<std::wstring> files;
  for (int i = 1; i < argc; i++) {
    std::wstring a = argv[i];
    if (a == L"-z") {
      out("gbak version WI-V3.0.11.33637 Firebird 3.0");
      return 0;
    }
    if (a == L"-b") {
      backup = true;
    } else if (a == L"-c") {
      restore = true;
    } else if (a == L"-v") {
      verbose = true;
    } else if (a == L"-user" || a == L"-role" || a == L"-par" || a == L"-se") {
      if (++i == argc) return fail("requires an argument after " + narrow(a));
      if (a == L"-user") user = argv[i];
      if (a == L"-par") return fail("unknown switch \"par\"");  // gbak 3 has no parallel workers
    } else if (a == L"-g" || a == L"-ig" || a == L"-t" || a == L"-m") {
    } else if (a.starts_with(L"-")) {
      return fail("unknown switch \"" + narrow(a.substr(1)) + "\"");
    } else {
      files.push_back(a);
    }
  }
  if (backup == restore || files.size() != 2) return fail("requires both input and output filenames");

  std::wstring fixture = env(L"TARNWELL_FAKE_GBAK_FBK");
  std::wstring want = env(L"TARNWELL_FAKE_GBAK_PASSWORD");
  if (fixture.empty() || want.empty()) {
    return fail("TARNWELL_FAKE_GBAK_FBK and TARNWELL_FAKE_GBAK_PASSWORD must name the backup and the password");
  }
  bool login = onServer(backup ? files[0] : files[1]);
  if (login && (user.empty() || env(L"ISC_PASSWORD") != want)) {
    return fail(
        "Your user name and password are not defined. Ask your database administrator to set up a Firebird login.");
  }
  std::string fbk;
  if (!readAll(fixture, fbk)) return fail("cannot open backup file " + narrow(fixture));

  if (backup) {
    if (verbose) {
      out("readied database " + narrow(files[0]) + " for backup");
      out("creating file " + narrow(files[1]));
      out("starting transaction");
      out("database " + narrow(files[0]) + " has a page size of 4096 bytes.");
      out("writing tables");
      out("    writing table CUSTOMERS");
      out("    writing data for table CUSTOMERS");
      out("3 records written");
    }
    if (!writeAll(files[1], fbk)) return fail("cannot open backup file " + narrow(files[1]));
    if (verbose) out("closing file, committing, and finishing. " + std::to_string(fbk.size()) + " bytes written");
    return 0;
  }

  std::string given;
  if (!readAll(files[0], given)) return fail("cannot open backup file " + narrow(files[0]));
  if (given != fbk) return fail("expected backup description record");  // gbak's words for a damaged file
  if (verbose) {
    out("opened file " + narrow(files[0]));
    out("backup version is 10");
    out("created database " + narrow(files[1]) + ", page_size 4096 bytes");
    out("restoring table CUSTOMERS");
    out("restoring data for table CUSTOMERS");
    out("3 records restored");
    out("finishing, closing, and going home");
  }
  if (!writeAll(files[1], std::string(4096, '\0'))) return fail("cannot create database " + narrow(files[1]));
  return 0;
}
