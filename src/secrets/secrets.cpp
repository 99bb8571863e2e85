/*
 * Turns a reference into a store target and passes reads, writes and removals to one process-wide
 * backend. The system store is opened on first use unless UseBackend has put another in place. The
 * mutex guards only the choice of backend: callers get a shared pointer and do their work outside
 * the lock. A missing entry is an error carrying the NotFound kind, so IsNotFound does not depend
 * on the message text.
 */
#include "secrets/secrets.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tarnwell::secrets {

std::string FirebirdPasswordRef(const std::string& id) { return fmt::format("fb/{}/password", id); }
std::string CloudAccessKeyRef(const std::string& id) { return fmt::format("cloud/{}/access_key", id); }
std::string CloudSecretKeyRef(const std::string& id) { return fmt::format("cloud/{}/secret_key", id); }
std::string ArchivePasswordRef(const std::string& id) { return fmt::format("job/{}/archive_password", id); }

namespace {
std::mutex backendMu;
std::shared_ptr<Backend> backend;

// The reference "fb/7/password" becomes the target "tarnwell:fb/7/password".
std::string target(const std::string& ref) { return fmt::format("{}:{}", kService, ref); }
}  // namespace

void UseBackend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backendMu);
  backend = std::move(b);
}

std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard lock(backendMu);
  // Created under the lock, so two first callers share one store. Passing null to UseBackend
  // brings the next caller back here.
  if (!backend) backend = NewSystemBackend();
  return backend;
}

Status Set(const std::string& ref, const std::string& value) {
  if (ref.empty()) return Fail(Error("secret ref is empty"));
  // The limit counts bytes, not characters: 2560 is accepted and 2561 refused.
  if (value.size() > kMaxSecretBytes) return Fail(Error("data passed to Set was too big"));
  return CurrentBackend()->Write(target(ref), ref, value);
}

Result<std::string> Get(const std::string& ref) {
  if (ref.empty()) return Fail(Error("secret ref is empty"));
  auto v = CurrentBackend()->Read(target(ref));
  if (!v) return Fail(v.error().Wrapf("keyring get {}", Quote(ref)));
  return v;
}

Status Delete(const std::string& ref) {
  // An empty reference names nothing, so deleting it succeeds, while Set and Get reject it.
  if (ref.empty()) return Ok();
  return CurrentBackend()->Remove(target(ref));
}

Error NotFoundError() { return Error(std::string(kNotFoundText)).With(NotFound{}); }

bool IsNotFound(const Error& e) { return e.Find<NotFound>() != nullptr; }

bool UsesAWSDefault(const std::string& accessRef, const std::string& secretRef) {
  // Both must match; one "aws-default" beside an ordinary reference gives false.
  return EqualFold(TrimSpace(accessRef), kAWSDefault) && EqualFold(TrimSpace(secretRef), kAWSDefault);
}

Status MemoryBackend::Write(const std::string& t, const std::string&, const std::string& value) {
  std::lock_guard lock(mu_);
  entries_[t] = value;
  return Ok();
}

Result<std::string> MemoryBackend::Read(const std::string& t) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(t);
  if (it == entries_.end()) return Fail(NotFoundError());
  return it->second;
}

Status MemoryBackend::Remove(const std::string& t) {
  std::lock_guard lock(mu_);
  // erase returns how many entries went, so 0 means the target was not there.
  if (entries_.erase(t) == 0) return Fail(NotFoundError());
  return Ok();
}

std::map<std::string, std::string> MemoryBackend::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace tarnwell::secrets
