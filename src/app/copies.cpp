/*
 * Rebuilds the list of stored copies from a destination's own listing. ListCopies pairs copy keys
 * with the manifest keys beside them, reads and judges the manifests on several threads, then
 * filters, dates and sorts the entries. The threads write to separate entries by index and share
 * the manifest cache, which has its own lock and lives as long as the process. CopiesTable and
 * CopiesJSON turn finished entries into text and do not go back to the destination.
 */
#include "app/copies.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <thread>

#include "base/fspath.h"
#include "base/lower.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "storage/destination.h"
#include "storage/retention.h"

namespace tarnwell::app {

namespace {

constexpr int kReaders = 8;

// The key is lowered first, so "ERP.FBK.GZ" counts as a copy. A key with none of these endings
// still counts when LevelInKey finds a level in it.
bool isCopyKey(std::string_view key) {
  std::string k = ToLowerASCII(key);
  return k.ends_with(".fbk") || k.ends_with(".fbk.gz") || k.ends_with(".fbk.zip") ||
         storage::LevelInKey(key) >= 0;
}

// Runs f(i) for i in [0, n) on a few threads: thousands of manifests are read in the time of hundreds.
void forEach(size_t n, const std::function<void(size_t)>& f) {
  // The shared counter hands an index to one thread only, so f may write to item i without a lock.
  // With n = 3 three threads start, with n = 0 none. An exception that leaves f would end the
  // process, so f has to report failures through its item.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kReaders && size_t(t) < n; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) f(i);
    });
  }
  for (auto& t : pool) t.join();
}

// The SHA-256 of a stored copy, fetched into a private folder of its own that goes at once.
Result<std::string> storedSHA256(const Context& ctx, storage::Destination& dest, const std::string& key) {
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error());
  auto dir = platform::MakePrivateDir(*work + "/copies-check");
  if (!dir) return Fail(dir.error());
  // Several readers use this folder at once; the key's hash and the thread's id keep their files
  // apart, and a hash, unlike the key, holds no slash.
  std::string path = *dir + "/" + std::to_string(std::hash<std::string>{}(key)) + "-" +
                     std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  auto f = platform::File::Open(path, platform::File::Mode::Create, 0600);
  if (!f) return Fail(f.error());
  storage::FileSink sink(*f);
  auto got = dest.Download(ctx, key, sink, nullptr);
  (void)f->Close();
  // The file is hashed only after a complete download and after Close, and is removed whether or
  // not that worked; a failed download keeps its own error.
  Result<std::string> sum = got ? platform::FileDigestHex(platform::HashAlgo::Sha256, path) : Result<std::string>(Fail(got.error()));
  (void)platform::RemoveFile(path);
  return sum;
}

cctz::time_zone zoneOf(const config::File* f) {
  std::string name = f ? TrimSpace(f->app.timezone) : "";
  return LoadZone(name).value_or(LocalZone());
}

cctz::time_zone configuredZone() {
  auto f = config::Load();
  return zoneOf(f ? f->get() : nullptr);
}

// A manifest is written once, beside its copy: what was read stays good while the listing shows it with
// the same size and time, so a watch over a bucket of many servers reads only the new ones.
class ManifestCache {
 public:
  // o is the listing of the manifest, not of the copy. The line breaks keep neighbouring fields
  // from running together: bucket "a" with path "bc" differs from "ab" with "c".
  static std::string Key(const config::CloudProfile& p, const std::string& copyKey, const storage::ObjectInfo& o) {
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", p.provider, p.endpoint, p.bucket, p.base_path, p.prefix,
                       copyKey, o.size, o.last_modified);
  }
  std::optional<storage::Manifest> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& key, const storage::Manifest& m) {
    std::lock_guard lock(mu_);
    if (byKey_.size() >= kMax) byKey_.clear();  // bounded; a pass after that reads them again
    byKey_[key] = m;
  }

 private:
  static constexpr size_t kMax = 50000;
  std::mutex mu_;
  std::map<std::string, storage::Manifest> byKey_;
};

ManifestCache& manifestCache() {
  static ManifestCache c;
  return c;
}

// A copy without a manifest is known by its name: the job's templates stamp it YYYYMMDD_HHMMSS, in the
// zone the job ran by (this machine's setting is the best guess there is).
std::optional<SysTime> nameStamp(const std::string& key, const cctz::time_zone& zone) {
  // The first match anywhere in the file name is taken: "erp_20240310_023000.fbk.gz" gives
  // 2024-03-10 02:30:00 in zone. Folder names are left out, so a dated folder does not count.
  static const RE2 re(R"((\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2}))");
  int y, mo, d, h, mi, s;
  std::string name = UTF8Of(PathOf(key).filename());
  if (!RE2::PartialMatch(name, re, &y, &mo, &d, &h, &mi, &s)) return std::nullopt;
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), zone);
}

// A source that is missing or does not parse gives way to the next one. The zero time at the end
// means unknown, and both CopiesTable and CopiesJSON test for it.
SysTime startOf(const CopyEntry& e, const cctz::time_zone& zone) {
  if (e.manifest) {
    if (auto t = ParseRFC3339(e.manifest->started_at)) return *t;
  }
  if (auto t = nameStamp(e.key, zone)) return *t;
  if (auto t = ParseRFC3339(e.listed_at)) return *t;
  return SysTime{};
}

}  // namespace

Result<std::vector<CopyEntry>> ListCopies(const Context& ctx, const CopiesQuery& q) {
  config::FilePtr file = q.config;
  if (!file) {
    auto loaded = config::Load();
    if (!loaded) return Fail(loaded.error());
    file = *loaded;
  }
  auto profile = file->CloudProfileByID(q.dest);
  if (!profile) return Fail(Error::Format("destino {} não encontrado em config.yaml", Quote(q.dest)).With(kind::NotFound{}));
  auto dest = storage::NewFromProfile(ctx, *profile, SystemClock());
  if (!dest) return Fail(dest.error());
  auto listed = (*dest)->ListByPrefix(ctx, "");
  if (!listed) return Fail(listed.error().Wrap("listar o destino"));

  std::map<std::string, storage::ObjectInfo> copies, manifests;
  for (auto& o : *listed) {
    if (storage::IsManifestKey(o.key)) {
      // Cutting the suffix leaves the key of the copy, so both maps are looked up by the same key.
      manifests[o.key.substr(0, o.key.size() - storage::kManifestSuffix.size())] = o;
    } else if (isCopyKey(o.key)) {
      copies[o.key] = o;
    }
  }
  std::vector<CopyEntry> out;
  for (const auto& [key, o] : copies) out.push_back({.key = key, .size = o.size, .listed_at = o.last_modified});
  for (const auto& [key, o] : manifests) {
    // A manifest whose copy is gone still gets an entry; size -1 marks it for the test in the loop
    // below.
    if (!copies.contains(key)) out.push_back({.key = key, .size = -1, .listed_at = o.last_modified});
  }
  // out must not grow or shrink while the threads run, since they hold references into it; the two
  // maps are only read.
  forEach(out.size(), [&](size_t i) {
    CopyEntry& e = out[i];
    if (!manifests.contains(e.key)) {
      e.state = "sem manifesto";
      return;
    }
    const storage::ObjectInfo& listed = manifests.at(e.key);
    // Without a time for it, a manifest rewritten in place (a path without a date) could not be told apart.
    const std::string cached = listed.last_modified.empty() ? "" : ManifestCache::Key(**profile, e.key, listed);
    if (auto m = cached.empty() ? std::nullopt : manifestCache().Get(cached)) {
      e.manifest = std::move(*m);
    } else {
      auto read = storage::ReadManifest(ctx, **dest, e.key);
      // Two failures meet here: an error from the read, and an empty result when the manifest went
      // away after it was listed.
      if (!read || !*read) {
        e.state = "manifesto ilegível: " + (read ? std::string("sumiu durante a listagem") : read.error().Text());
        e.agrees = false;
        return;
      }
      e.manifest = **read;
      if (!cached.empty()) manifestCache().Put(cached, *e.manifest);
    }
    const storage::Manifest* m = &*e.manifest;
    // The cheap tests come first: a copy is downloaded for its SHA-256 only when it is there, its
    // size matches and q.check asks for it.
    if (e.size < 0) {
      e.state = "cópia ausente";
      e.agrees = false;
    } else if (e.size != m->stored_size) {
      e.state = Error::Format("tamanho difere ({} no destino, {} no manifesto)", e.size, m->stored_size).Text();
      e.agrees = false;
    } else if (!q.check) {
      e.state = "confere";
    } else if (auto sum = storedSHA256(ctx, **dest, e.key); !sum) {
      e.state = "SHA-256 não conferido: " + sum.error().Text();
      e.agrees = false;
    } else {
      e.agrees = *sum == m->sha256;
      e.state = e.agrees ? "SHA-256 confere" : "SHA-256 difere";
    }
  });
  // A cancel midway leaves entries with errors that say nothing about the copies, so the whole
  // list is given up.
  if (ctx.Done()) return Fail(Error("listagem cancelada").With(Cancelled{}));
  std::erase_if(out, [&](const CopyEntry& e) {
    // Job and host are known from the manifest alone, so once either filter is set, an entry with
    // a missing or unreadable manifest is dropped too.
    if (q.job.empty() && q.host.empty()) return false;
    if (!e.manifest) return true;
    return (!q.job.empty() && e.manifest->job_id != q.job) || (!q.host.empty() && !EqualFold(e.manifest->host, q.host));
  });
  const cctz::time_zone zone = zoneOf(file.get());
  for (auto& e : out) e.at = startOf(e, zone);
  // Entries with the same start keep the order they were built in: copies by key, then manifests
  // without a copy.
  std::stable_sort(out.begin(), out.end(), [](const CopyEntry& a, const CopyEntry& b) { return a.at > b.at; });
  return out;
}

std::vector<std::string> CopiesTable(const std::vector<CopyEntry>& copies) {
  const cctz::time_zone zone = configuredZone();
  std::vector<std::vector<std::string>> rows{{"início", "máquina", "job", "tamanho", "teste", "situação", "cópia"}};
  for (const auto& e : copies) {
    std::string when = e.at == SysTime{} ? "-" : cctz::format("%Y-%m-%d %H:%M:%S", e.at, zone);
    const auto* m = e.manifest ? &*e.manifest : nullptr;
    rows.push_back({when, m && !m->host.empty() ? m->host : "-", m ? m->job_id : "-", e.size >= 0 ? HumanSize(e.size) : "-",
                    m ? (m->restore_test == "ok" ? "restaurado" : "sem teste") : "-", e.state, e.key});
  }
  return PadColumns(rows);
}

std::string CopiesJSON(const std::vector<CopyEntry>& copies) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : copies) {
    nlohmann::ordered_json j = {{"key", e.key}, {"size", e.size}, {"listed_at", e.listed_at},
                                {"started_at", e.at == SysTime{} ? "" : FormatRFC3339(e.at)},
                                {"state", e.state}, {"agrees", e.agrees}};
    // The manifest's text is parsed again so that it nests as an object instead of a quoted
    // string; without a manifest the field is there as null.
    j["manifest"] = e.manifest ? nlohmann::ordered_json::parse(storage::ManifestJSON(*e.manifest)) : nlohmann::ordered_json();
    out.push_back(std::move(j));
  }
  return out.dump(2) + "\n";
}

}  // namespace tarnwell::app
