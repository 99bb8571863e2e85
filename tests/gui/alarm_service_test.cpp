// The alarm for backups that stopped, in the service as the window, --headless and the agent run it: the
// service's clock (a fake one here) decides when a job is overdue; the toast and the webhook say so once,
// and again when a success clears it.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/backup_fixture.h"
#include "app/service.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "storage/manifest.h"
#include "platform/toast.h"
#include "scheduler/agent.h"
#include "support/recording_server.h"

using namespace tarnwell;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class ServiceAlarm : public testenv::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    prevSink_ = platform::SetToastSink([this](const std::string&, const std::string& msg) {
      std::lock_guard lock(mu_);
      toasts_.push_back(msg);
    });
  }
  void TearDown() override {
    platform::SetToastSink(prevSink_);
    BackupFixture::TearDown();
  }
  std::vector<std::string> toastsWith(const std::string& piece) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& t : toasts_) {
      if (t.find(piece) != std::string::npos) out.push_back(t);
    }
    return out;
  }
  // Waits up to 10 s for cond.
  template <class F>
  bool eventually(F cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  // Three hours ago by the wall clock, so that runs made now count as successes after it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(std::chrono::system_clock::now() - 3h);
  platform::ToastSink prevSink_;
  std::mutex mu_;
  std::vector<std::string> toasts_;
};

std::vector<std::string> events(const testenv::RecordingServer& hook) {
  std::vector<std::string> out;
  for (const auto& r : hook.Requests()) {
    auto j = json::parse(r.body);
    out.push_back(j["event"].get<std::string>() + ":" + j["status"].get<std::string>());
  }
  return out;
}

}  // namespace

TEST_F(ServiceAlarm, RaisedOnceThroughToastAndWebhookAndClearedBySuccess) {
  testenv::RecordingServer hook;
  hook.Answer("POST /aviso", 200, "{}");
  ASSERT_TRUE(secrets::Set("notify/webhook/alarme", "segredo"));
  auto f = document();
  f->backup_jobs[0].alarm_after_hours = 1;
  f->backup_jobs[0].pre_actions = {{.id = "p", .type = "command", .enabled = true, .command = "exit 3"}};
  f->notifications.webhooks = {{hook.URL() + "/aviso", "notify/webhook/alarme"}};
  ASSERT_TRUE(config::Save(*f));

  auto opened = app::Service::Open(clock);
  ASSERT_TRUE(opened) << opened.error().Text();
  app::Service& svc = **opened;
  ASSERT_TRUE(svc.Startup(Context::Background()));
  // The watch begins with the service; its first look is written down.
  std::string state = config::DefaultDir() + "/alarms.json";
  ASSERT_TRUE(
      eventually([&] { return platform::ReadFile(state).value_or("").find("daily") != std::string::npos; }));
  EXPECT_TRUE(svc.GetAlarms().empty());

  // Two hours on, without a success: the failed run's check raises the alarm.
  clock->Advance(2h);
  EXPECT_FALSE(svc.RunJob("daily"));
  ASSERT_TRUE(eventually([&] { return svc.GetAlarms().size() == 1; }));
  auto alarm = svc.GetAlarms()[0];
  EXPECT_EQ(alarm.job_id, "daily");
  EXPECT_EQ(alarm.after_hours, 1);
  EXPECT_FALSE(alarm.last_success_at);
  ASSERT_TRUE(eventually([&] { return toastsWith("Alerta").size() == 1; }));
  EXPECT_EQ(toastsWith("Alerta")[0], "Alerta: o backup Diário está sem sucesso há mais de 1 h.");

  // Another failure: still one alarm.
  EXPECT_FALSE(svc.RunJob("daily"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(toastsWith("Alerta").size(), 1u);

  // A success clears it, once.
  auto job = *svc.GetJob("daily");
  job.pre_actions.clear();
  ASSERT_TRUE(svc.SaveJob({.job = job}));
  auto ok = svc.RunJob("daily");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(eventually([&] { return svc.GetAlarms().empty(); }));
  ASSERT_TRUE(eventually([&] { return toastsWith("voltou a funcionar").size() == 1; }));
  EXPECT_TRUE(svc.Shutdown());  // waits for what is still being sent

  auto got = events(hook);
  auto count = [&](const std::string& e) { return std::count(got.begin(), got.end(), e); };
  EXPECT_EQ(count("alarm:alarm"), 1) << json(got).dump();
  EXPECT_EQ(count("alarm_cleared:ok"), 1) << json(got).dump();
  EXPECT_EQ(count("run:failure"), 2) << json(got).dump();
  EXPECT_EQ(count("run:success"), 0) << json(got).dump();  // "failure only"
  for (const auto& r : hook.Requests()) EXPECT_EQ(r.Header("x-tarnwell-signature").rfind("sha256=", 0), 0u);
}

// A destination watched: of the machines whose manifests are there, the one whose newest copy is older than
// the destination's hours is reported once, by toast and webhook, from the machine that watches.
TEST_F(ServiceAlarm, AMachineThatStoppedWritingToAWatchedDestinationIsReported) {
  testenv::RecordingServer hook;
  hook.Answer("POST /aviso", 200, "{}");
  ASSERT_TRUE(secrets::Set("notify/webhook/alarme", "segredo"));
  auto put = [&](const std::string& host, std::chrono::hours ago) {
    const std::string key = "fb/" + host + "/erp/Erp_20270101_020000.fbk.gz";
    const std::string body = "cópia de " + host;
    std::filesystem::create_directories(std::filesystem::path(dest) / ("fb/" + host + "/erp"));
    ASSERT_TRUE(platform::WriteFileAtomic(dest + "/" + key, body, 0600));
    storage::Manifest m;
    m.host = host;
    m.job_id = "erp";
    m.job_name = "ERP";
    m.customer = "Padaria Sol";
    m.started_at = FormatRFC3339(clock->Now() - ago);
    m.stored_size = int64_t(body.size());
    m.sha256 = platform::HexOf(platform::Digest(platform::HashAlgo::Sha256, body));
    m.key = key;
    ASSERT_TRUE(platform::WriteFileAtomic(dest + "/" + storage::ManifestKey(key), storage::ManifestJSON(m), 0600));
  };
  put("srv-a", 2h);
  put("srv-b", 30h);  // stopped a day and more ago
  auto f = document();
  f->cloud_profiles[0].watch_after_hours = 26;
  f->notifications.webhooks = {{hook.URL() + "/aviso", "notify/webhook/alarme"}};
  ASSERT_TRUE(config::Save(*f));

  auto opened = app::Service::Open(clock);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE((*opened)->Startup(Context::Background()));
  ASSERT_TRUE(eventually([&] { return !toastsWith("srv-b").empty(); }));
  EXPECT_EQ(toastsWith("srv-b")[0], "Alerta: o backup srv-b · ERP está sem sucesso há mais de 26 h.");
  EXPECT_TRUE(toastsWith("srv-a").empty());
  EXPECT_TRUE((*opened)->Shutdown());
  std::vector<json> alarms;
  for (const auto& r : hook.Requests()) {
    auto j = json::parse(r.body);
    if (j["event"] == "alarm") alarms.push_back(j);
  }
  ASSERT_EQ(alarms.size(), 1u) << hook.Requests().size();
  EXPECT_EQ(alarms[0]["job"]["name"], "srv-b · ERP");
  EXPECT_EQ(alarms[0]["job"]["customer"], "Padaria Sol");
}
