// A destination kept in memory, for tests that need one without a folder or a server: it keeps the
// Destination contract (the commit gate, listing, retention's deletions) and nothing else. Copies share
// their objects, so a test keeps one while the code under test owns another.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/timefmt.h"
#include "storage/destination.h"

namespace tarnwell::testing {

class MemoryDestination final : public storage::Destination {
 public:
  MemoryDestination() = default;
  // Stored copies are dated by clock (a fake one moves them through days), not by the system's.
  explicit MemoryDestination(std::shared_ptr<Clock> clock) { s_->clock = std::move(clock); }

  Status Delete(const Context&, const std::string& key) override {
    std::lock_guard lock(s_->mu);
    s_->objects.erase(storage::normalizeKey(key));
    return Ok();
  }
  Result<storage::HeadInfo> Head(const Context&, const std::string& key) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->objects.find(storage::normalizeKey(key));
    if (it == s_->objects.end()) return Fail(Error::Format("{}: não existe", key).With(kind::NotFound{}));
    return storage::HeadInfo{int64_t(it->second.data.size()), ""};
  }
  Result<std::vector<storage::ObjectInfo>> ListByPrefix(const Context&, const std::string& prefix) override {
    std::lock_guard lock(s_->mu);
    std::vector<storage::ObjectInfo> out;
    const std::string p = storage::normalizeKey(prefix);
    for (const auto& [k, o] : s_->objects) {
      if (k.starts_with(p)) out.push_back({k, int64_t(o.data.size()), o.modified});
    }
    return out;
  }
  Status Test(const Context&) override { return Ok(); }
  std::string StoredKey(std::string_view key) const override { return storage::normalizeKey(key); }
  Result<int64_t> Download(const Context& ctx, const std::string& key, storage::Sink& sink,
                           const storage::ProgressFunc& progress) override {
    std::string data;
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->objects.find(storage::normalizeKey(key));
      if (it == s_->objects.end()) return Fail(Error::Format("{}: não existe", key).With(kind::NotFound{}));
      data = it->second.data;
    }
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (progress) progress(0);
    if (auto st = sink.WriteAt(0, data); !st) return Fail(st.error());
    if (progress) progress(100);
    return int64_t(data.size());
  }
  Result<std::string> Upload(const Context& ctx, const std::string& key, storage::Body& body, int64_t,
                             const storage::ProgressFunc& progress, const storage::CommitGate& gate) override {
    if (progress) progress(0);
    std::string data;
    char buf[64 * 1024];
    for (;;) {
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      auto n = body.Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    // Nothing is visible before the gate lets it.
    if (gate) {
      if (auto st = gate(); !st) return Fail(st.error());
    }
    {
      std::lock_guard lock(s_->mu);
      const SysTime now = s_->clock ? s_->clock->Now() : std::chrono::system_clock::now();
      s_->objects[storage::normalizeKey(key)] = {std::move(data),
                                                 FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now))};
    }
    if (progress) progress(100);
    return std::string();
  }

  // An object put there by hand, dated modified (RFC 3339, UTC).
  void Put(const std::string& key, std::string data, std::string modified) {
    std::lock_guard lock(s_->mu);
    s_->objects[storage::normalizeKey(key)] = {std::move(data), std::move(modified)};
  }

  // Every stored object's bytes by key.
  std::map<std::string, std::string> Objects() const {
    std::lock_guard lock(s_->mu);
    std::map<std::string, std::string> out;
    for (const auto& [k, o] : s_->objects) out[k] = o.data;
    return out;
  }

 private:
  struct Object {
    std::string data;
    std::string modified;
  };
  struct Shared {
    std::mutex mu;
    std::map<std::string, Object> objects;
    std::shared_ptr<Clock> clock;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace tarnwell::testing
