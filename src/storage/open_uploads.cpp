/*
 * Keeps a JSON list of unfinished multipart uploads on disk. Each change loads the list, edits it
 * in memory and writes it back whole, under a mutex for this process's threads and a lock file for
 * other processes. An empty list is stored as no file at all, which lets lookups return early.
 */
#include "storage/open_uploads.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "config/config.h"

#include "platform/file.h"

namespace tarnwell::storage {

namespace {

using nlohmann::json;

// Not recursive: a function here that holds it must not call another that takes it.
std::mutex mu;

// Held across a read-modify-write, also against other processes (a command-line run beside the window).
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    (void)platform::MakeOwnDirPrivate(UTF8Of(PathOf(path).parent_path()));
    if (auto f = platform::File::Open(path + ".lock", platform::File::Mode::ReadWriteCreate, 0600)) {
      file_ = std::move(*f);
      (void)file_.Lock();
    }
  }

 private:
  platform::File file_;
};

std::vector<OpenUpload> load(const std::string& path) {
  std::vector<OpenUpload> out;
  auto text = platform::ReadFile(path);
  if (!text) return out;
  // With exceptions off, malformed text gives a discarded value, which is no array and so reads as
  // an empty list.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    OpenUpload u{e.value("where", ""), e.value("key", ""), e.value("upload_id", "")};
    // An entry lacking its bucket or its upload id could never be looked up or aborted, so it is
    // dropped.
    if (!u.where.empty() && !u.upload_id.empty()) out.push_back(std::move(u));
  }
  return out;
}

Status save(const std::string& path, const std::vector<OpenUpload>& list) {
  if (list.empty()) {
    std::error_code ec;
    std::filesystem::remove(PathOf(path), ec);
    return Ok();
  }
  json j = json::array();
  for (const auto& u : list) j.push_back({{"where", u.where}, {"key", u.key}, {"upload_id", u.upload_id}});
  return platform::WriteFileAtomic(path, j.dump(2) + "\n", 0600);
}

}  // namespace

std::string OpenUploadsPath() {
  return UTF8Of(PathOf(config::DefaultDir()) / "open_uploads.json");
}

Status RememberOpenUpload(const OpenUpload& u) {
  std::lock_guard lock(mu);
  std::string path = OpenUploadsPath();
  FileLock fl(path);
  auto list = load(path);
  for (const auto& e : list) {
    if (e.upload_id == u.upload_id && e.where == u.where) return Ok();
  }
  list.push_back(u);
  return save(path, list);
}

// Returns copies and releases both locks on return, so a caller may call ForgetOpenUpload while it
// walks the result.
std::vector<OpenUpload> OpenUploadsAt(const std::string& where) {
  std::lock_guard lock(mu);
  std::string path = OpenUploadsPath();
  std::error_code ec;
  if (!std::filesystem::exists(PathOf(path), ec)) return {};  // the usual case: nothing left open anywhere
  FileLock fl(path);
  std::vector<OpenUpload> out;
  for (auto& u : load(path)) {
    if (u.where == where) out.push_back(std::move(u));
  }
  return out;
}

Status ForgetOpenUpload(const std::string& uploadID) {
  std::lock_guard lock(mu);
  std::string path = OpenUploadsPath();
  FileLock fl(path);
  auto list = load(path);
  std::erase_if(list, [&](const OpenUpload& u) { return u.upload_id == uploadID; });
  return save(path, list);
}

}  // namespace tarnwell::storage
