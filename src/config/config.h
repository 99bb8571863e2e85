// The user's settings: one document kept in config.yaml in the data folder. Records hold only
// references to secrets, never the secrets themselves.
#pragma once


#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace tarnwell::config {

struct AppSettings {
  std::string staging_dir{};
  std::string log_level{};
  std::string timezone{};
  int64_t history_keep = 0;
  bool start_with_windows = false;
  bool start_minimized = false;
  std::optional<bool> check_updates{};
  bool auto_install_updates = false;
  std::string update_base_url{};
  bool mail_report_enabled = false;
  std::string mail_report_url{};
  std::string default_path_template{};  // for new jobs; empty: the built-in template
  // Where secrets are kept: "auto" (or empty), "secret-service", "systemd-creds", "file".
  std::string secret_store{};
  // The name this machine gives itself in its copies' manifests and the {hostname} of paths; empty: the
  // system's (two customers' servers both called SERVIDOR are told apart by this).
  std::string host_name{};

  // The value of check_updates; true when it is absent.
  bool WantsUpdateCheck() const { return check_updates.value_or(true); }
  bool operator==(const AppSettings&) const = default;
};

struct FirebirdProfile {
  std::string id{};
  std::string name{};
  std::string host{};
  int64_t port = 0;
  std::string database{};
  std::string user{};
  std::string password_ref{};
  std::string role{};
  std::string auth_plugin{};
  bool wire_crypt = false;
  std::string gbak_path{};
  bool operator==(const FirebirdProfile&) const = default;
};

struct CloudProfile {
  std::string id{};
  std::string name{};
  std::string provider{};
  std::string endpoint{};
  std::string region{};
  std::string bucket{};
  std::string prefix{};
  std::string base_path{};
  bool path_style = false;
  std::string access_key_ref{};
  std::string secret_ref{};
  // Hours after which a machine whose newest copy here is older raises the alarm, read from the manifests
  // where the schedules run (every machine that writes here, this one's jobs or not); 0 keeps it off.
  int64_t watch_after_hours = 0;
  // "weekly": where the schedules run, the newest copy of each machine and job here is restored into a
  // throwaway database once a week and compared table by table; "" keeps it off.
  std::string recovery_proof{};
  // Ceilings in KB/s (1 KB = 1024 bytes) for what one upload sends here and one download reads back,
  // all its parallel parts together, so a backup leaves the line usable; 0: none.
  int64_t max_upload_kbps = 0;
  int64_t max_download_kbps = 0;

  // True when the provider is "local" in any letter case.
  bool IsLocal() const;
  bool operator==(const CloudProfile&) const = default;
};

struct GbakOptions {
  bool verbose = false;
  bool garbage = false;
  bool ignore = false;
  bool transportable = false;
  // "auto": the server writes the .fbk itself when it runs on this machine and can reach the staging
  // area; "on": always that way; "off": always over the network.
  std::string service_manager = "auto";
  int64_t parallel = 0;  // gbak 4 and later: workers (0: one per core)
  bool operator==(const GbakOptions&) const = default;
};

struct BackupAction {
  std::string id{};
  std::string type{};  // "kill_app", "start_app" or "command"
  bool enabled = false;
  std::string label{};
  std::string command{};
  std::string process_name{};
  std::string app_path{};
  std::string arguments{};
  int64_t wait_sec = 0;
  bool continue_on_error = false;
  bool operator==(const BackupAction&) const = default;
};

// Copies kept by age, beside the newest retention_count: the newest copy of each of the last N days,
// ISO weeks, months and years that have one, on app.timezone's calendar. 0 leaves a rule off.
struct RetentionByAge {
  int64_t daily = 0;
  int64_t weekly = 0;
  int64_t monthly = 0;
  int64_t yearly = 0;
  bool operator==(const RetentionByAge&) const = default;
};

// One level of an incremental job's plan: when a backup of this level runs. Level 0 holds the whole
// database, level N the pages changed since the newest level N-1.
struct BackupLevel {
  int64_t level = 0;
  std::string schedule{};
  bool operator==(const BackupLevel&) const = default;
};

struct BackupJob {
  std::string id{};
  std::string name{};
  std::string firebird_profile_id{};
  std::string cloud_profile_id{};
  // Further destinations (cloud_profiles[].id) that each receive the same copy, checked and pruned there.
  std::vector<std::string> copy_to{};
  bool enabled = false;
  std::string schedule{};
  std::string path_template{};
  std::string customer{};
  int64_t retention_count = 0;
  RetentionByAge retention{};
  bool post_verify = false;
  bool compress = false;
  std::string archive_password_ref{};
  GbakOptions gbak_options{};
  std::string allowed_window_start{};
  std::string allowed_window_end{};
  int64_t retry_count = 0;
  int64_t retry_interval_sec = 0;
  std::vector<BackupAction> pre_actions{};
  std::vector<BackupAction> post_actions{};
  // Test of the stored copy itself (fetched, unpacked, restored): "" or "never", "after_each", "weekly".
  std::string verify_stored_copy{};
  // Hours without a successful run after which the alarm is raised; 0 keeps it off.
  int64_t alarm_after_hours = 0;
  // "" or "full": gbak copies the whole database each run; "incremental": physical levels (nbackup) by
  // the plan in levels, each level's schedule in place of schedule.
  std::string kind{};
  std::vector<BackupLevel> levels{};

  bool Incremental() const;
  // The schedules the job runs by: schedule, or each level's.
  std::vector<std::string> Schedules() const;
  bool operator==(const BackupJob&) const = default;
};

// The user's own mail server. The password lives in the secret store under password_ref.
struct SmtpSettings {
  std::string host{};
  int64_t port = 0;          // 0: the usual port of the security mode (587, 465, 25)
  std::string security{};    // "starttls" (also when empty), "tls" or "none" (loopback only)
  std::string user{};
  std::string password_ref{};
  std::string from{};
  std::vector<std::string> to{};
  bool operator==(const SmtpSettings&) const = default;
};

// A receiver of the per-run JSON; secret_ref names the signing key in the secret store.
struct Webhook {
  std::string url{};
  std::string secret_ref{};
  bool operator==(const Webhook&) const = default;
};

struct Notifications {
  SmtpSettings smtp{};
  std::vector<Webhook> webhooks{};
  std::string notify_on{};  // "failure" (also when empty) or "always"
  bool operator==(const Notifications&) const = default;
};

struct File {
  AppSettings app{};
  std::vector<FirebirdProfile> firebird_profiles{};
  std::vector<CloudProfile> cloud_profiles{};
  std::vector<BackupJob> backup_jobs{};
  Notifications notifications{};

  // Lookups by exact id; the first match wins. The pointers live as long as the list is unchanged.
  Result<FirebirdProfile*> FirebirdProfileByID(const std::string& id);
  Result<CloudProfile*> CloudProfileByID(const std::string& id);
  Result<BackupJob*> BackupJobByID(const std::string& id);
  Result<const FirebirdProfile*> FirebirdProfileByID(const std::string& id) const;
  Result<const CloudProfile*> CloudProfileByID(const std::string& id) const;
  Result<const BackupJob*> BackupJobByID(const std::string& id) const;
  bool operator==(const File&) const = default;
};

// The document is shared by the core, the engine and the agent; a run keeps the one it started with.
using FilePtr = std::shared_ptr<File>;

// Every secret reference the document names (passwords, keys), once each, in file order. The AWS
// command-line login ("aws-default") is not a stored secret and is left out.
std::vector<std::string> SecretRefs(const File& f);

// The data folder (not created here).
std::string DefaultDir();
std::string ConfigPath();
// Makes the data folder when missing; it holds the configuration, the history and the locks of this user
// alone, so one of ours is private (0700) and one of another user is left as it is.
Status EnsureDir();

Result<FilePtr> Load();
// Writes the whole document to a temporary file, flushes it and renames it over config.yaml.
Status Save(const File& f);
Result<FilePtr> LoadOrCreate();
FilePtr DefaultFile();

// The YAML text of a document, and a document from YAML text ("parse config: …" on failure).
std::string ToYAML(const File& f);
Result<FilePtr> FromYAML(const std::string& text);
// The same, reading on past the values it cannot take (a text where a number goes): each is added to
// unreadable and its field keeps the zero value. For naming them all; such a document is never run.
struct Problem;
Result<FilePtr> FromYAML(const std::string& text, std::vector<Problem>& unreadable);

// The file status query used by LoadOrCreate; tests replace it.
extern std::function<Result<platform::FileInfo>(const std::string& path)> osStat;

void to_json(nlohmann::json& j, const AppSettings& v);
void from_json(const nlohmann::json& j, AppSettings& v);
void to_json(nlohmann::json& j, const FirebirdProfile& v);
void from_json(const nlohmann::json& j, FirebirdProfile& v);
void to_json(nlohmann::json& j, const CloudProfile& v);
void from_json(const nlohmann::json& j, CloudProfile& v);
void to_json(nlohmann::json& j, const GbakOptions& v);
void from_json(const nlohmann::json& j, GbakOptions& v);
void to_json(nlohmann::json& j, const BackupAction& v);
void from_json(const nlohmann::json& j, BackupAction& v);
void to_json(nlohmann::json& j, const RetentionByAge& v);
void from_json(const nlohmann::json& j, RetentionByAge& v);
void to_json(nlohmann::json& j, const BackupLevel& v);
void from_json(const nlohmann::json& j, BackupLevel& v);
void to_json(nlohmann::json& j, const BackupJob& v);
void from_json(const nlohmann::json& j, BackupJob& v);
void to_json(nlohmann::json& j, const SmtpSettings& v);
void from_json(const nlohmann::json& j, SmtpSettings& v);
void to_json(nlohmann::json& j, const Webhook& v);
void from_json(const nlohmann::json& j, Webhook& v);
void to_json(nlohmann::json& j, const Notifications& v);
void from_json(const nlohmann::json& j, Notifications& v);
void to_json(nlohmann::json& j, const File& v);
void from_json(const nlohmann::json& j, File& v);

}  // namespace tarnwell::config
