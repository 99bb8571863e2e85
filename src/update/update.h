// Update check and download: the published manifest "latest.json", the daily check state, the
// installer download proved by its SHA-256, and the hand-over script that installs after we exit.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"

namespace tarnwell::update {

inline constexpr std::string_view kUserAgent = "Tarnwell-Updater";
inline constexpr std::string_view kStateFile = "update_state.json";
inline constexpr std::string_view kDisabledMessage = "Canal de atualização não configurado (UPDATE_BASE_URL).";
inline constexpr std::string_view kUpToDateMessage = "Você já está na versão mais recente.";
// Manifest and installer come only over https, or plain http to this computer: over plain http anyone
// on the way could replace both the installer and the hash that proves it.
inline constexpr std::string_view kInsecureChannel = "a atualização só pode vir de um endereço https";
inline constexpr std::string_view kWindowsOnly = "instalação automática disponível apenas no Windows";
inline constexpr std::string_view kDefaultSetupName = "Tarnwell-Setup.exe";
// The hand-over's files, written beside the installer.
inline constexpr std::string_view kScriptFile = "tarnwell-apply-update.ps1";
inline constexpr std::string_view kLauncherFile = "tarnwell-apply-update.cmd";

struct WindowsAsset {
  std::string setup_url;
  std::string sha256;
  int64_t size = 0;
};

struct Manifest {
  std::string version;
  std::string channel;
  std::string published_at;
  std::string notes;
  std::optional<WindowsAsset> windows;
};

struct CheckResult {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::string notes;
  std::string setup_url;
  std::string sha256;
  int64_t size = 0;
  std::string channel;
  std::string checked_at;
  std::string message;
  bool disabled = false;
};
// Every member, in the documented order.
void to_json(nlohmann::ordered_json& j, const CheckResult& r);

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
};

// The channel to check: the update_base_url setting when it is not blank, else the built-in address
// (empty unless the build set one, which leaves the check disabled).
std::string ResolveBaseURL(const std::string& setting);

std::string latestURL(std::string_view base);
// client: its time limit and certificates are used; without one, 30 seconds. Redirects are followed.
Result<Manifest> FetchManifest(const platform::HttpClient* client, const std::string& base,
                               const Context& ctx = Context::Background());
// The manifest from the body of latest.json; a manifest without a version is refused.
Result<Manifest> ParseManifest(std::string_view body);
// checked_at is the clock's time.
Result<CheckResult> Check(const platform::HttpClient* client, const Clock& clock, const std::string& base,
                          const std::string& current, const Context& ctx = Context::Background());
Result<Version> Normalize(std::string_view v);
// 1 when a is newer, 0 when equal, -1 when older.
Result<int> Compare(std::string_view a, std::string_view b);

// Last check time and result; both empty when unknown.
std::pair<std::string, std::string> LoadState(const std::string& folder);
Status SaveState(const std::string& folder, const std::string& lastCheckAt, const std::string& lastResult);
// True when the last check is a day old or more by the clock, or unknown.
bool ShouldCheckDaily(const Clock& clock, const std::string& folder);
// Saves the clock's time as the last check.
void MarkChecked(const Clock& clock, const std::string& folder, const std::string& result);

// The installer's file name as the address gives it; "Tarnwell-Setup.exe" when it gives none.
std::string setupFileName(std::string_view url);
// Saves the installer into folder and gives its full path; the file is removed on any failure,
// including a hash that differs from expectedSHA256 (an empty one never matches).
// client: its time limit and certificates are used; without one, 10 minutes.
Result<std::string> DownloadSetup(const platform::HttpClient* client, const std::string& url,
                                  const std::string& expectedSHA256, const std::string& folder,
                                  const Context& ctx = Context::Background());
// Hands the installation to the update script: writes it and its launcher beside the installer and
// starts the launcher, which outlives us; the caller must then let the program end. On Linux a clear
// error, nothing written.
Status ApplySetup(const std::string& setupPath);
// Whether this system can install an update at all (kWindowsOnly when not), asked before anything is
// downloaded.
Status InstallSupported();

// The PowerShell script (LF lines) and its launcher (CR LF lines).
std::string buildUpdateScript(int64_t pid, const std::string& setupPath, const std::string& installDir);
// The script's file content: the text, after a UTF-8 byte order mark when it holds anything beyond
// ASCII (Windows PowerShell reads a file without one in the ANSI code page).
std::string scriptFileText(std::string_view script);
// Starts PowerShell on scriptName, the script in the launcher's own folder, named through %~dp0: the
// launcher stays ASCII, since cmd.exe reads a batch file in the console's code page, not in UTF-8.
std::string buildLauncher(std::string_view scriptName);

}  // namespace tarnwell::update
