/*
 * Runs a Bridge over real loopback HTTP against a table of small lambdas, and calls DecodeCall
 * directly without a server. The fixture starts a new bridge for each of its tests and swaps in a
 * log sink that collects records; call() then posts a JSON body the way the page does. Handlers
 * and the sink may run on the bridge's own threads, so what they share with the test body is
 * atomic or locked. TearDown has to open the release gate before it destroys the bridge, because
 * the Slow handler loops until that flag is set.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/logkv.h"
#include "gui/bridge.h"

using namespace tarnwell;
using namespace tarnwell::gui;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class BridgeTest : public ::testing::Test {
 protected:
  std::atomic<int> sideEffects{0};
  std::atomic<bool> release{false};
  std::unique_ptr<Bridge> bridge;
  std::vector<logkv::Record> logged;
  // Guards logged, which the sink fills while requests are being served.
  std::mutex logMu;
  logkv::Sink oldSink;

  void SetUp() override {
    // SetSink hands back the sink it replaces. The new one captures this, so TearDown must restore
    // the old one before the fixture goes away.
    oldSink = logkv::SetSink([this](const logkv::Record& r) {
      std::lock_guard lock(logMu);
      logged.push_back(r);
    });
    MethodTable m;
    m["AppVersion"] = [](const json&) -> Result<json> { return json("1.3.1"); };
    // at() throws on a missing element and get<int>() on a wrong type; the bridge turns either
    // into a 500 that begins "bad arguments for Add".
    m["Add"] = [](const json& a) -> Result<json> { return json(a.at(0).get<int>() + a.at(1).get<int>()); };
    // NoValue() gives an empty body, while the json(nullptr) of Nothing gives the text "null".
    m["Touch"] = [this](const json&) -> Result<json> {
      ++sideEffects;
      return NoValue();
    };
    m["Fails"] = [](const json&) -> Result<json> { return Fail(Error("conexão \"x\" não encontrada")); };
    m["Nothing"] = [](const json&) -> Result<json> { return json(nullptr); };
    m["Slow"] = [this](const json&) -> Result<json> {
      while (!release) std::this_thread::sleep_for(5ms);
      return json(true);
    };
    auto b = Bridge::Start(std::move(m));
    ASSERT_TRUE(b) << b.error().Text();
    bridge = std::move(*b);
  }
  void TearDown() override {
    release = true;
    bridge.reset();
    logkv::SetSink(oldSink);
  }

  // Sends the right token unless withToken is false. The extra headers go in first, so a test can
  // supply its own Host, Origin or token.
  httplib::Result call(const std::string& method, json args, httplib::Headers extra = {}, bool withToken = true) {
    httplib::Client c("127.0.0.1", bridge->Port());
    httplib::Headers h = extra;
    if (withToken) h.emplace("X-Tarnwell-Token", bridge->Token());
    json body = {{"method", std::string(kServiceName) + "." + method}, {"args", args}};
    return c.Post("/call", h, body.dump(), "application/json");
  }
};

}  // namespace

TEST_F(BridgeTest, CallsByNameWithResultsAndErrors) {
  auto v = call("AppVersion", json::array());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(json::parse(v->body), "1.3.1");
  EXPECT_EQ(json::parse(call("Add", {2, 40})->body), 42);
  auto touched = call("Touch", json::array());
  EXPECT_EQ(touched->status, 200);
  EXPECT_EQ(touched->body, "");
  EXPECT_EQ(call("Nothing", json::array())->body, "null");
  auto failed = call("Fails", json::array());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "conexão \"x\" não encontrada");
  EXPECT_EQ(call("NoSuchMethod", json::array())->status, 404);
  auto bad = call("Add", {"two"});
  EXPECT_EQ(bad->status, 500);
  EXPECT_TRUE(bad->body.starts_with("bad arguments for Add")) << bad->body;
  // Exactly one Touch went through above, so the failed calls did not run it.
  EXPECT_EQ(sideEffects, 1);
}

TEST_F(BridgeTest, RefusesCallsFromAnyoneButTheWindow) {
  std::string self = "http://127.0.0.1:" + std::to_string(bridge->Port());
  // The cases with token set carry the valid token, so their Host or Origin header alone must
  // cause the refusal. Even "localhost" is refused as a Host, although it reaches the same
  // machine.
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool token;
  } cases[] = {
      {"no token", {}, false},
      {"wrong token", {{"X-Tarnwell-Token", std::string(64, '0')}}, false},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(bridge->Port())}}, true},
      {"localhost name", {{"Host", "localhost:" + std::to_string(bridge->Port())}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
  };
  for (const auto& c : cases) {
    auto r = call("Touch", json::array(), c.headers, c.token);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
  }
  EXPECT_EQ(sideEffects, 0);  // nothing ran
  {
    std::lock_guard lock(logMu);
    // One record or more for each refused case.
    EXPECT_GE(logged.size(), std::size(cases));
    EXPECT_EQ(logged.front().msg, "bridge request refused");
  }
  // Our own origin is fine.
  EXPECT_EQ(call("Touch", json::array(), {{"Origin", self}})->status, 200);
  // Pages from a rebound name are refused too.
  httplib::Client c("127.0.0.1", bridge->Port());
  EXPECT_EQ(c.Get("/index.html", {{"Host", "evil.example"}})->status, 403);
}

TEST_F(BridgeTest, ServesThePagesAndTheRuntime) {
  httplib::Client c("127.0.0.1", bridge->Port());
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("<html"), std::string::npos);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto rt = c.Get("/runtime.js");
  EXPECT_EQ(rt->status, 200);
  EXPECT_NE(rt->body.find("export const Call"), std::string::npos);
  EXPECT_EQ(c.Get("/bridge.js")->status, 200);
  EXPECT_EQ(c.Get("/../CMakeLists.txt")->status, 404);
  EXPECT_EQ(bridge->URL(), "http://127.0.0.1:" + std::to_string(bridge->Port()) + "/?token=" + bridge->Token());
  EXPECT_EQ(bridge->Token().size(), 64u);
}

TEST_F(BridgeTest, ALongCallDoesNotBlockOthers) {
  std::thread slow([this] { EXPECT_EQ(call("Slow", json::array())->status, 200); });
  // Gives the slow call time to enter its handler before the quick ones start.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("AppVersion", json::array())->status, 200);
  // Must come before join(): the slow thread ends only once its handler sees the flag.
  release = true;
  slow.join();
}

// A missing args member is accepted and decodes as an empty array, but args of another type, a
// foreign service prefix or an empty method name are refused.
TEST(DecodeCall, Table) {
  std::string svc(kServiceName);
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"{\"method\":\"" + svc + ".GetConfig\"}", true},
      {"{\"method\":\"" + svc + ".Add\",\"args\":[1,2]}", true},
      {"{\"method\":\"" + svc + ".Add\",\"args\":{}}", false},
      {"{\"method\":\"other.Service.Add\",\"args\":[]}", false},
      {"{\"method\":\"" + svc + ".\"}", false},
      {"[1,2]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCall(c.body).has_value(), c.ok) << c.body;
  EXPECT_EQ(DecodeCall(cases[1].body)->method, "Add");
  EXPECT_EQ(DecodeCall(cases[0].body)->args, json::array());
}
