// One list of (key, member) per record, in file order; the YAML and JSON conversions walk it.
#pragma once

#include <type_traits>

#include "config/config.h"

namespace tarnwell::config::detail {

// RecordOf<T> R: R is T, const or not.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

// Overload resolution picks the list by the constraint on R, which a const and a mutable record
// both meet, so one list serves reading and writing: v gets a reference to the member itself and
// can assign through it when r is not const. v is called with members of different types, so its
// call operator has to be a template or an overload set. The list does not descend: a member that
// is itself a record reaches v whole, and v decides whether to call fields on it.
template <RecordOf<AppSettings> R, class V>
void fields(R& r, V&& v) {
  v("staging_dir", r.staging_dir);
  v("log_level", r.log_level);
  v("timezone", r.timezone);
  v("history_keep", r.history_keep);
  v("start_with_windows", r.start_with_windows);
  v("start_minimized", r.start_minimized);
  v("check_updates", r.check_updates);
  v("auto_install_updates", r.auto_install_updates);
  v("update_base_url", r.update_base_url);
  v("mail_report_enabled", r.mail_report_enabled);
  v("mail_report_url", r.mail_report_url);
  v("default_path_template", r.default_path_template);
  v("secret_store", r.secret_store);
  v("host_name", r.host_name);
}

template <RecordOf<FirebirdProfile> R, class V>
void fields(R& r, V&& v) {
  v("id", r.id);
  v("name", r.name);
  v("host", r.host);
  v("port", r.port);
  v("database", r.database);
  v("user", r.user);
  v("password_ref", r.password_ref);
  v("role", r.role);
  v("auth_plugin", r.auth_plugin);
  v("wire_crypt", r.wire_crypt);
  v("gbak_path", r.gbak_path);
}

// One flat record covers a local folder and an S3 bucket, so v sees endpoint, bucket and base_path
// whatever provider holds; nothing here filters keys by value.
template <RecordOf<CloudProfile> R, class V>
void fields(R& r, V&& v) {
  v("id", r.id);
  v("name", r.name);
  v("provider", r.provider);
  v("endpoint", r.endpoint);
  v("region", r.region);
  v("bucket", r.bucket);
  v("prefix", r.prefix);
  v("base_path", r.base_path);
  v("path_style", r.path_style);
  v("access_key_ref", r.access_key_ref);
  v("secret_ref", r.secret_ref);
  v("watch_after_hours", r.watch_after_hours);
  v("recovery_proof", r.recovery_proof);
  v("max_upload_kbps", r.max_upload_kbps);
  v("max_download_kbps", r.max_download_kbps);
}

template <RecordOf<GbakOptions> R, class V>
void fields(R& r, V&& v) {
  v("verbose", r.verbose);
  v("garbage", r.garbage);
  v("ignore", r.ignore);
  v("transportable", r.transportable);
  v("service_manager", r.service_manager);
  v("parallel", r.parallel);
}

// Serves pre_actions and post_actions alike, so a key added here appears under both, and on
// actions of every type.
template <RecordOf<BackupAction> R, class V>
void fields(R& r, V&& v) {
  v("id", r.id);
  v("type", r.type);
  v("enabled", r.enabled);
  v("label", r.label);
  v("command", r.command);
  v("process_name", r.process_name);
  v("app_path", r.app_path);
  v("arguments", r.arguments);
  v("wait_sec", r.wait_sec);
  v("continue_on_error", r.continue_on_error);
}

template <RecordOf<RetentionByAge> R, class V>
void fields(R& r, V&& v) {
  v("daily", r.daily);
  v("weekly", r.weekly);
  v("monthly", r.monthly);
  v("yearly", r.yearly);
}

template <RecordOf<BackupLevel> R, class V>
void fields(R& r, V&& v) {
  v("level", r.level);
  v("schedule", r.schedule);
}

// Position matters beyond the look of the file: the reference walker describes a record type at
// the first key that holds it. pre_actions comes before post_actions, so the action fields are
// described at backup_jobs[].pre_actions[] and the rows of kDocs use that path; swapping the two
// would leave those rows unmatched.
template <RecordOf<BackupJob> R, class V>
void fields(R& r, V&& v) {
  v("id", r.id);
  v("name", r.name);
  v("firebird_profile_id", r.firebird_profile_id);
  v("cloud_profile_id", r.cloud_profile_id);
  v("copy_to", r.copy_to);
  v("enabled", r.enabled);
  v("schedule", r.schedule);
  v("path_template", r.path_template);
  v("customer", r.customer);
  v("retention_count", r.retention_count);
  v("retention", r.retention);
  v("post_verify", r.post_verify);
  v("compress", r.compress);
  v("archive_password_ref", r.archive_password_ref);
  v("gbak_options", r.gbak_options);
  v("allowed_window_start", r.allowed_window_start);
  v("allowed_window_end", r.allowed_window_end);
  v("retry_count", r.retry_count);
  v("retry_interval_sec", r.retry_interval_sec);
  v("pre_actions", r.pre_actions);
  v("post_actions", r.post_actions);
  v("verify_stored_copy", r.verify_stored_copy);
  v("alarm_after_hours", r.alarm_after_hours);
  v("kind", r.kind);
  v("levels", r.levels);
}

template <RecordOf<SmtpSettings> R, class V>
void fields(R& r, V&& v) {
  v("host", r.host);
  v("port", r.port);
  v("security", r.security);
  v("user", r.user);
  v("password_ref", r.password_ref);
  v("from", r.from);
  v("to", r.to);
}

template <RecordOf<Webhook> R, class V>
void fields(R& r, V&& v) {
  v("url", r.url);
  v("secret_ref", r.secret_ref);
}

template <RecordOf<Notifications> R, class V>
void fields(R& r, V&& v) {
  v("smtp", r.smtp);
  v("webhooks", r.webhooks);
  v("notify_on", r.notify_on);
}

// The root of the walk: a visitor that starts here and follows nested records and list elements
// reaches each of the other lists in this header.
template <RecordOf<File> R, class V>
void fields(R& r, V&& v) {
  v("app", r.app);
  v("firebird_profiles", r.firebird_profiles);
  v("cloud_profiles", r.cloud_profiles);
  v("backup_jobs", r.backup_jobs);
  v("notifications", r.notifications);
}

}  // namespace tarnwell::config::detail
