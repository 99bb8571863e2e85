/*
 * Tests the update check from version text to the daily reminder. Most cases run against a
 * loopback server that plays the update channel: a manifest is installed for a path, Check or
 * FetchManifest is called with the server's address, and the result or the exact error text is
 * compared. The rest cover version parsing and comparison, the JSON form of a result, and the
 * state file that decides whether a day has passed. Fake clocks fix the time where it matters.
 * Messages are compared word for word, so a change of wording in the code has to be made here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/recording_server.h"
#include "platform/file.h"
#include "update/update.h"
#include "version/version.h"

namespace tarnwell::update {
namespace {

using testenv::RecordingServer;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "tarnwell-update-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(Update, LatestURL) {
  EXPECT_EQ(latestURL("https://h/chan"), "https://h/chan/latest.json");
  EXPECT_EQ(latestURL("  https://h/chan//  "), "https://h/chan/latest.json");
  EXPECT_EQ(latestURL("https://h/"), "https://h/latest.json");
}

TEST(Update, NormalizeAndCompare) {
  // Missing pieces count as 0, leading v's of either case and outer spaces are dropped, and a "-"
  // or "+" suffix is cut. A piece may go up to the largest signed 64-bit value,
  // 9223372036854775807; the list of bad versions holds the next number up.
  std::vector<std::pair<std::string, std::array<uint64_t, 3>>> ok = {
      {"1.2.3", {1, 2, 3}},       {"v1.2", {1, 2, 0}},         {"V1", {1, 0, 0}},
      {"vV1.2", {1, 2, 0}},       {" 01.002.3 ", {1, 2, 3}},   {"1.2.3-beta.1", {1, 2, 3}},
      {"1.2.3+7", {1, 2, 3}},     {"9223372036854775807", {9223372036854775807ULL, 0, 0}},
  };
  for (const auto& [in, want] : ok) {
    auto v = Normalize(in);
    ASSERT_TRUE(v.has_value()) << in << ": " << v.error().Text();
    EXPECT_EQ((std::array<uint64_t, 3>{v->major, v->minor, v->patch}), want) << in;
  }
  // Two different errors meet here. "  v " has nothing left once the spaces and the v are gone, so
  // it counts as empty. "v-beta" still has text at that point and only becomes empty when the
  // suffix is cut, so it is reported as invalid, quoting the "" that remained.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"", "versão vazia"},
      {"  v ", "versão vazia"},
      {"1.2.3.4", "versão inválida: \"1.2.3.4\""},
      {"1..2", "versão inválida: \"1..2\""},
      {"1.x", "versão inválida: \"1.x\""},
      {"v-beta", "versão inválida: \"\""},
      {"1.2.", "versão inválida: \"1.2.\""},
      {"9223372036854775808", "versão inválida: \"9223372036854775808\""},
      {"1.2 3", "versão inválida: \"1.2 3\""},
  };
  for (const auto& [in, want] : bad) {
    auto v = Normalize(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_EQ(v.error().Text(), want) << in;
  }
  struct cmp {
    std::string a, b;
    int want;
  };
  // Pieces compare as numbers: 1.10.0 is above 1.9.9, though as text it would sort below. Suffixes
  // play no part, so 1.2.3-beta equals 1.2.3 and is not offered as an update to it.
  for (const auto& c : std::vector<cmp>{{"v1.2", "1.2.0", 0},
                                        {"1.10.0", "1.9.9", 1},
                                        {"1.9.9", "1.10.0", -1},
                                        {"1.2.3-beta", "1.2.3", 0},
                                        {"1.2.3+7", "1.2.3", 0},
                                        {"2", "1.99.99", 1}}) {
    EXPECT_EQ(Compare(c.a, c.b).value(), c.want) << c.a << " vs " << c.b;
  }
  // A bad version on either side fails the comparison, with the same text that Normalize gives.
  EXPECT_EQ(Compare("1.x", "1").error().Text(), "versão inválida: \"1.x\"");
  EXPECT_EQ(Compare("1", "").error().Text(), "versão vazia");
}

// One row of the manifest table. wantText is compared with the message when wantOK is true and
// with the error otherwise; available is read only for rows that succeed.
struct checkCase {
  std::string name, manifest, current;
  bool wantOK;
  std::string wantText;  // message, or error text
  bool available = false;
};

TEST(Update, CheckAgainstManifests) {
  RecordingServer srv;
  // The half second is there on purpose: checked_at must come out in whole seconds, as 10:00:00Z.
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-03-10T10:00:00.5Z"));
  // A blank version in the manifest is reported as a manifest without one, not with Normalize's
  // "versão vazia". In the last row the manifest is good and the error comes from the running
  // version.
  std::vector<checkCase> cases = {
      {"same version written differently", R"({"version":"v1.2"})", "1.2.0", true,
       "Você já está na versão mais recente."},
      {"newer minor", R"({"version":"1.10.0"})", "1.9.9", true, "Nova versão 1.10.0 disponível (atual: 1.9.9).",
       true},
      {"pre-release tag", R"({"version":"1.2.3-beta"})", "1.2.3", true, "Você já está na versão mais recente."},
      {"build tag", R"({"version":"1.2.3+7"})", "1.2.3", true, "Você já está na versão mais recente."},
      {"running newer", R"({"version":"1.0.0"})", "2.0.0", true, "Você já está na versão mais recente."},
      {"four pieces", R"({"version":"1.2.3.4"})", "1.0.0", false, "versão inválida: \"1.2.3.4\""},
      {"empty piece", R"({"version":"1..2"})", "1.0.0", false, "versão inválida: \"1..2\""},
      {"letter", R"({"version":"1.x"})", "1.0.0", false, "versão inválida: \"1.x\""},
      {"blank version", R"({"version":"   ","notes":"n"})", "1.0.0", false, "manifesto sem version"},
      {"no version", R"({"channel":"stable"})", "1.0.0", false, "manifesto sem version"},
      {"bad running version", R"({"version":"1.0.0"})", "dev", false, "versão inválida: \"dev\""},
  };
  for (const auto& c : cases) {
    // Installing an answer replaces the one before it for that path, so a single server serves
    // every row.
    srv.Answer("GET /chan/latest.json", 200, c.manifest);
    auto r = Check(nullptr, *clock, srv.URL() + "/chan", c.current);
    ASSERT_EQ(r.has_value(), c.wantOK) << c.name;
    // A failed result holds no value, so the checks on its fields must not be reached.
    if (!c.wantOK) {
      EXPECT_EQ(r.error().Text(), c.wantText) << c.name;
      continue;
    }
    EXPECT_EQ(r->message, c.wantText) << c.name;
    EXPECT_EQ(r->update_available, c.available) << c.name;
    EXPECT_EQ(r->checked_at, "2026-03-10T10:00:00Z") << c.name;
    EXPECT_FALSE(r->disabled);
  }
}

TEST(Update, CheckCopiesTheManifest) {
  RecordingServer srv;
  // The unknown key "extra" must not upset the parsing, and the size is too big for 32 bits, so a
  // narrower field would show up here.
  srv.Answer("GET /latest.json", 200,
             R"({"version":"1.4.0","channel":"stable","published_at":"x","notes":"Correções","extra":[1],)"
             R"("windows":{"setup_url":"https://h/Tarnwell-Setup-1.4.0.exe","sha256":"AB","size":123456789012}})");
  // The spaces and the slash around the address must not reach the request: the recorded path
  // below is "/latest.json", with one slash.
  auto r = Check(nullptr, *SystemClock(), "  " + srv.URL() + "/ ", "1.3.1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->update_available);
  EXPECT_EQ(r->latest_version, "1.4.0");
  EXPECT_EQ(r->channel, "stable");
  EXPECT_EQ(r->notes, "Correções");
  EXPECT_EQ(r->setup_url, "https://h/Tarnwell-Setup-1.4.0.exe");
  EXPECT_EQ(r->sha256, "AB");
  EXPECT_EQ(r->size, 123456789012);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/latest.json");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "Tarnwell-Updater");

  // Without an installer the result still tells of the new version.
  srv.Answer("GET /latest.json", 200, R"({"version":"2.0.0","windows":null})");
  auto bare = Check(nullptr, *SystemClock(), srv.URL(), "1.3.1");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->update_available);
  EXPECT_EQ(bare->setup_url, "");
  EXPECT_EQ(bare->sha256, "");
  EXPECT_EQ(bare->size, 0);
}

TEST(Update, CheckResultJSONOrder) {
  CheckResult r;
  r.update_available = true;
  r.current_version = "1.3.1";
  r.latest_version = "1.4.0";
  r.size = 7;
  r.checked_at = "2026-03-10T10:00:00Z";
  r.message = "m";
  // ordered_json keeps the order in which keys are added, so comparing the dumped text pins the
  // order of the fields and shows that empty ones are still written.
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"update_available":true,"current_version":"1.3.1","latest_version":"1.4.0","notes":"",)"
            R"("setup_url":"","sha256":"","size":7,"channel":"","checked_at":"2026-03-10T10:00:00Z",)"
            R"("message":"m","disabled":false})");
}

TEST(Update, BuiltInChannelIsEmptyByDefault) {
  // A configured address wins over the built-in one and comes back trimmed.
  EXPECT_EQ(ResolveBaseURL("  https://h/chan  "), "https://h/chan");
  // This build sets no built-in channel, so a blank setting leaves the check disabled.
  ASSERT_EQ(version::DefaultUpdateBaseURL(), "");
  EXPECT_EQ(ResolveBaseURL("   "), "");
  auto r = Check(nullptr, *SystemClock(), ResolveBaseURL(""), "1.3.1");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->disabled);
}

TEST(Update, DisabledChannelFetchesNothing) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-03-10T10:00:00Z"));
  // A blank address is a successful result marked disabled, not an error, and it still carries the
  // running version and the time of the check.
  auto r = Check(nullptr, *clock, "   ", "1.3.1");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->disabled);
  EXPECT_FALSE(r->update_available);
  EXPECT_EQ(r->message, "Canal de atualização não configurado (UPDATE_BASE_URL).");
  EXPECT_EQ(r->current_version, "1.3.1");
  EXPECT_EQ(r->checked_at, "2026-03-10T10:00:00Z");
}

TEST(Update, ManifestFailures) {
  RecordingServer srv;
  // Two spaces followed by 2048 letters, to show in which order the error body is cut and trimmed.
  // The first 512 bytes are kept and the spaces then removed, which leaves 510 letters; trimming
  // first would leave 512.
  std::string big = "  ";
  for (int i = 0; i < 2048; ++i) big += static_cast<char>('a' + i % 26);
  srv.Answer("GET /err/latest.json", 500, big, "text/plain");
  auto e = FetchManifest(nullptr, srv.URL() + "/err");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "manifesto HTTP 500: " + big.substr(2, 510));

  // No handler is installed for this path, so the recording server's own 404 body appears in the
  // error.
  auto missing = FetchManifest(nullptr, srv.URL() + "/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "manifesto HTTP 404: {\"error\":\"not here\"}");

  // Text that is not JSON, a version that is a number, an array at the top level and a "windows"
  // that is a string all end in the same kind of parse error.
  for (std::string body : {"not json", R"({"version":5})", R"([1])", R"({"version":"1","windows":"x"})"}) {
    srv.Answer("GET /bad/latest.json", 200, body);
    auto b = FetchManifest(nullptr, srv.URL() + "/bad");
    ASSERT_FALSE(b.has_value()) << body;
    EXPECT_TRUE(b.error().Text().starts_with("parse latest.json: ")) << b.error().Text();
  }

  // The server is started and destroyed just to get a port that nobody listens on, so the
  // connection itself fails.
  std::string gone;
  {
    RecordingServer g;
    gone = g.URL();
  }
  auto down = FetchManifest(nullptr, gone);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Text().starts_with("baixar manifesto: ")) << down.error().Text();
}

TEST(Update, ManifestOnlyOverHTTPSOrLoopback) {
  // Plain http is accepted for loopback only, which is how the other tests reach their server. A
  // private network address does not count as loopback, and a loopback address does not excuse
  // another scheme.
  for (std::string base : {"http://example.com/chan", "http://10.0.0.1", "ftp://127.0.0.1/chan"}) {
    auto r = Check(nullptr, *SystemClock(), base, "1.0.0");
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().Text(), "baixar manifesto: a atualização só pode vir de um endereço https") << base;
  }
  // Redirects are followed, but not to a plain-http address elsewhere.
  RecordingServer srv;
  srv.On("GET /old/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(srv.URL() + "/chan/latest.json");
  });
  srv.Answer("GET /chan/latest.json", 200, R"({"version":"1.0.0"})");
  auto moved = FetchManifest(nullptr, srv.URL() + "/old");
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(moved->version, "1.0.0");
  // The first address is allowed here and only the redirect's target is not, so this fails if just
  // the configured address is checked.
  srv.On("GET /evil/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://example.com/latest.json");
  });
  auto evil = FetchManifest(nullptr, srv.URL() + "/evil");
  ASSERT_FALSE(evil.has_value());
  EXPECT_EQ(evil.error().Text(), "baixar manifesto: a atualização só pode vir de um endereço https");
}

TEST(Update, StateFile) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet: loading from there gives two empty strings, and saving has to
  // create both folders.
  auto folder = tmp.Path() + "/a/b";
  EXPECT_EQ(LoadState(folder), (std::pair<std::string, std::string>{}));
  ASSERT_TRUE(SaveState(folder, "2026-03-10T10:00:00Z", "Você já está na versão mais recente.").has_value());
  // The exact bytes are compared: key order, two-space indent, accents left unescaped and a final
  // newline.
  EXPECT_EQ(platform::ReadFile(folder + "/update_state.json").value(),
            "{\n  \"last_check_at\": \"2026-03-10T10:00:00Z\",\n"
            "  \"last_result\": \"Você já está na versão mais recente.\"\n}\n");
  EXPECT_EQ(LoadState(folder),
            (std::pair<std::string, std::string>{"2026-03-10T10:00:00Z", "Você já está na versão mais recente."}));
  // A field of the wrong type reads as empty without losing the other one, while a file that is
  // not JSON at all loses both.
  ASSERT_TRUE(platform::WriteFileAtomic(folder + "/update_state.json", R"({"last_check_at":5,"last_result":"r"})", 0644));
  EXPECT_EQ(LoadState(folder), (std::pair<std::string, std::string>{"", "r"}));
  ASSERT_TRUE(platform::WriteFileAtomic(folder + "/update_state.json", "{broken", 0644));
  EXPECT_EQ(LoadState(folder), (std::pair<std::string, std::string>{}));
}

TEST(Update, DailyCheck) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-03-10T10:00:00Z"));
  const auto& f = tmp.Path();
  // With no saved state, or a saved time that cannot be parsed, the check is due.
  EXPECT_TRUE(ShouldCheckDaily(*clock, f));
  ASSERT_TRUE(SaveState(f, "not a time", "x").has_value());
  EXPECT_TRUE(ShouldCheckDaily(*clock, f));
  MarkChecked(*clock, f, "Nova versão 1.4.0 disponível (atual: 1.3.1).");
  EXPECT_EQ(LoadState(f), (std::pair<std::string, std::string>{"2026-03-10T10:00:00Z",
                                                                "Nova versão 1.4.0 disponível (atual: 1.3.1)."}));
  EXPECT_FALSE(ShouldCheckDaily(*clock, f));
  // The day is counted from the saved time, not from midnight: at 23 h 59 min the check is not yet
  // due, and at exactly 24 h it is.
  clock->Advance(std::chrono::hours(23) + std::chrono::minutes(59));
  EXPECT_FALSE(ShouldCheckDaily(*clock, f));
  clock->Advance(std::chrono::minutes(1));
  EXPECT_TRUE(ShouldCheckDaily(*clock, f));
  // A folder that cannot be made: the mark is silently lost.
  ASSERT_TRUE(platform::WriteFileAtomic(f + "/file", "x", 0644));
  MarkChecked(*clock, f + "/file/sub", "r");
  EXPECT_FALSE(fs::exists(f + "/file/sub"));
}

}  // namespace
}  // namespace tarnwell::update
