// The JSON shapes of the service's records for the pages (found by argument-dependent lookup, so each
// sits in its type's namespace).
#pragma once

#include <nlohmann/json.hpp>

#include "app/service.h"
#include "backup/recorder.h"

namespace tarnwell::backup {
void to_json(nlohmann::json& j, const LiveStatus& v);
void to_json(nlohmann::json& j, const RetentionView& v);
}  // namespace tarnwell::backup

namespace tarnwell::platform {
void to_json(nlohmann::json& j, const AutostartStatus& v);
}  // namespace tarnwell::platform

namespace tarnwell::app {
void to_json(nlohmann::json& j, const TestResult& v);
void to_json(nlohmann::json& j, const SecretStatus& v);
void to_json(nlohmann::json& j, const SecretsForgotten& v);
void to_json(nlohmann::json& j, const FolderListing& v);
void to_json(nlohmann::json& j, const DownloadTicket& v);
void to_json(nlohmann::json& j, const CopyEntry& v);
void to_json(nlohmann::json& j, const MailStatus& v);
void to_json(nlohmann::json& j, const SchedulerStatus& v);
void to_json(nlohmann::json& j, const NotificationsView& v);
void to_json(nlohmann::json& j, const ScheduleTimes& v);
void from_json(const nlohmann::json& j, FirebirdSaveInput& v);
void from_json(const nlohmann::json& j, CloudSaveInput& v);
void from_json(const nlohmann::json& j, JobSaveInput& v);
void from_json(const nlohmann::json& j, RestoreInput& v);
void from_json(const nlohmann::json& j, NotificationsInput& v);
void from_json(const nlohmann::json& j, RetentionPreviewInput& v);

}  // namespace tarnwell::app

