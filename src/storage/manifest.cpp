/*
 * Turns a Manifest into JSON text and back, and fetches one from a Destination. ReadManifest
 * derives the manifest's key from the copy's, lets Download fill an in-memory sink and hands the
 * gathered text to ParseManifest. The parser reads the names ManifestJSON writes, so the two must
 * change together. Parsing checks format and version first, then reads the fields, and last
 * refuses a manifest lacking what a restore depends on.
 */
#include "storage/manifest.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "storage/destination.h"

namespace tarnwell::storage {

using nlohmann::ordered_json;

std::string ManifestKey(std::string_view copyKey) { return std::string(copyKey) + std::string(kManifestSuffix); }

bool IsManifestKey(std::string_view key) { return key.ends_with(kManifestSuffix); }

std::string ManifestJSON(const Manifest& m) {
  // Starts as an object so that a copy without table counts is written as {} and not null.
  ordered_json tables = ordered_json::object();
  for (const auto& [t, n] : m.tables) tables[t] = n;
  // The version written follows from the level, not from m.version: level -1 gives 1, level 0 or
  // above gives 2.
  ordered_json j = {
      {"format", kManifestFormat},
      {"version", m.Incremental() ? 2 : 1},
      {"program_version", m.program_version},
      {"run_id", m.run_id},
      {"job_id", m.job_id},
      {"job_name", m.job_name},
      {"customer", m.customer},
      {"host", m.host},
      {"database", {{"host", m.db_host}, {"port", m.db_port}, {"path", m.db_path}}},
      {"started_at", m.started_at},
      {"finished_at", m.finished_at},
      {"schedule", m.schedule},
      {"gbak_major", m.gbak_major},
      {"route", m.route},
      {"fbk_size", m.fbk_size},
      {"stored_size", m.stored_size},
      {"archive", m.archive},
      {"sha256", m.sha256},
      {"tables", tables},
      {"restore_test", m.restore_test},
      {"key", m.key},
  };
  if (m.Incremental()) {
    j["kind"] = "incremental";
    j["level"] = m.level;
    j["nbackup_guid"] = m.nbk_guid;
    j["builds_on_guid"] = m.builds_on_guid;
    j["builds_on"] = m.builds_on;
  }
  return j.dump(2) + "\n";
}

Result<Manifest> ParseManifest(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is no object and so fails
  // the next check.
  auto j = ordered_json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("format", "") != kManifestFormat) return Fail(Error("não é um manifesto de cópia"));
  Manifest m;
  m.version = j.value("version", 0);
  if (m.version < 1) return Fail(Error("manifesto sem versão"));
  if (m.version > kManifestVersion) {
    return Failf("manifesto da versão {} (este programa lê até a {}): atualize o programa", m.version, kManifestVersion);
  }
  // A field that is absent or of another type reads as empty here, and as 0 in num; only the
  // checks further down make a field mandatory.
  auto text_ = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  auto num = [&](const ordered_json& o, const char* k) -> int64_t {
    return o.contains(k) && o[k].is_number_integer() ? o[k].get<int64_t>() : 0;
  };
  m.program_version = text_("program_version");
  m.run_id = text_("run_id");
  m.job_id = text_("job_id");
  m.job_name = text_("job_name");
  m.customer = text_("customer");
  m.host = text_("host");
  if (auto d = j.find("database"); d != j.end() && d->is_object()) {
    m.db_host = d->value("host", "");
    m.db_port = num(*d, "port");
    m.db_path = d->value("path", "");
  }
  m.started_at = text_("started_at");
  m.finished_at = text_("finished_at");
  m.schedule = text_("schedule");
  m.gbak_major = int(num(j, "gbak_major"));
  m.route = text_("route");
  m.fbk_size = num(j, "fbk_size");
  m.stored_size = num(j, "stored_size");
  m.archive = text_("archive");
  m.sha256 = text_("sha256");
  if (auto t = j.find("tables"); t != j.end() && t->is_object()) {
    for (const auto& [name, n] : t->items()) {
      if (n.is_number_integer()) m.tables[name] = n.get<int64_t>();
    }
  }
  m.restore_test = text_("restore_test");
  m.key = text_("key");
  // Without this kind the level keeps its default of -1, so Incremental() stays false.
  if (text_("kind") == "incremental") {
    m.level = int(num(j, "level"));
    m.nbk_guid = text_("nbackup_guid");
    m.builds_on_guid = text_("builds_on_guid");
    m.builds_on = text_("builds_on");
    // Level 0 starts a chain and needs only its own GUID; level 2 with an empty builds_on is
    // refused.
    if (m.level < 0 || m.nbk_guid.empty() || (m.level > 0 && m.builds_on.empty())) {
      return Fail(Error("manifesto incremental sem nível, GUID ou a cópia de que depende"));
    }
  }
  // A SHA-256 in hex has 64 characters. A missing size was read as 0 and fails here too.
  if (m.sha256.size() != 64 || m.stored_size <= 0) return Fail(Error("manifesto sem SHA-256 ou tamanho da cópia"));
  return m;
}

namespace {

// A manifest is a few kilobytes: one that is not is no manifest of ours.
constexpr int64_t kMaxManifestBytes = 1 << 20;

class TextSink final : public Sink {
 public:
  Status WriteAt(int64_t off, std::span<const char> data) override {
    std::lock_guard lock(mu_);
    // Checked before the buffer grows: 10 bytes at offset 1048570 would end at 1048580, above the
    // 1048576 allowed.
    if (off + int64_t(data.size()) > kMaxManifestBytes) return Fail(Error("manifesto grande demais"));
    // Windows may arrive out of order, so the text only ever grows: 50 bytes at offset 100 make it
    // 150 long, and the first 100 are filled in when their window comes.
    if (text.size() < size_t(off) + data.size()) text.resize(size_t(off) + data.size());
    std::copy(data.begin(), data.end(), text.begin() + off);
    return Ok();
  }
  std::string text;

 private:
  std::mutex mu_;
};

}  // namespace

Result<std::optional<Manifest>> ReadManifest(const Context& ctx, Destination& dest, const std::string& copyKey) {
  TextSink sink;
  auto got = dest.Download(ctx, ManifestKey(copyKey), sink, nullptr);
  // Only a missing manifest gives an empty optional; other download failures, and a manifest that
  // does not parse, are errors.
  if (!got && IsMissing(got.error())) return std::optional<Manifest>();
  if (!got) return Fail(got.error().Wrap("ler o manifesto"));
  auto m = ParseManifest(sink.text);
  if (!m) return Fail(m.error());
  return std::optional<Manifest>(*m);
}

}  // namespace tarnwell::storage
