/*
 * Starts a real Bridge on loopback with a small table of methods and talks to it over HTTP, as the
 * window's pages do. A request to /call names a method and carries arguments and the token; the
 * handler's result comes back as a status and a JSON body. Refusals are checked by their status
 * and by a counter that shows whether a handler ran. Requests with an unfinished body go through a
 * plain socket, and the last test calls the request decoder without a server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/logkv.h"
#include "gui/bridge.h"

using namespace tarnwell;
using namespace tarnwell::gui;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Handlers run away from the test's own thread, so what they share with the test is atomic or
// guarded by a mutex.
class BridgeTest : public ::testing::Test {
 protected:
  std::atomic<int> sideEffects{0};
  std::atomic<bool> release{false};
  std::unique_ptr<Bridge> bridge;
  std::vector<logkv::Record> logged;
  std::mutex logMu;
  logkv::Sink oldSink;

  void SetUp() override {
    // Installed before the bridge starts, so that its first records are caught too. The sink holds
    // a pointer to this fixture and must be taken out before the fixture goes.
    oldSink = logkv::SetSink([this](const logkv::Record& r) {
      std::lock_guard lock(logMu);
      logged.push_back(r);
    });
    MethodTable m;
    m["AppVersion"] = [](const json&) -> Result<json> { return json("1.3.1"); };
    // A missing argument and one of the wrong type both throw here; the bridge has to turn that
    // into an answer.
    m["Add"] = [](const json& a) -> Result<json> { return json(a.at(0).get<int>() + a.at(1).get<int>()); };
    m["Touch"] = [this](const json&) -> Result<json> {
      ++sideEffects;
      // Not the same as a null result: this one is answered with an empty body, while "Nothing"
      // below is answered with the text null.
      return NoValue();
    };
    m["Fails"] = [](const json&) -> Result<json> { return Fail(Error("conexão \"x\" não encontrada")); };
    m["Refuses"] = [](const json&) -> Result<json> {
      // The outer words are added to check that they do not reach the page: the answer holds only
      // the field's own message. The "Cancelled" error keeps its outer words.
      return Fail(InvalidField("port", "porta: use um número de 1 a 65535").Wrap("salvar conexão"));
    };
    m["Busy"] = [](const json&) -> Result<json> { return Fail(Error("já existe um backup em andamento").With(kind::Busy{})); };
    m["Cancelled"] = [](const json&) -> Result<json> { return Fail(CancelledError().Wrap("restauração")); };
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
    // The order matters: a Slow call left over from a failed test must be able to end before the
    // bridge is destroyed, and the old sink returns once the bridge can no longer log.
    release = true;
    bridge.reset();
    logkv::SetSink(oldSink);
  }

  // Makes a new client each time, so calls from several threads share no connection. A test that
  // sends its own token passes withToken as false, so the header does not appear twice.
  httplib::Result call(const std::string& method, json args, httplib::Headers extra = {}, bool withToken = true) {
    httplib::Client c("127.0.0.1", bridge->Port());
    httplib::Headers h = extra;
    if (withToken) h.emplace("X-Tarnwell-Token", bridge->Token());
    json body = {{"method", std::string(kServiceName) + "." + method}, {"args", args}};
    return c.Post("/call", h, body.dump(), "application/json");
  }
};

// A connection of our own, to send a request's head and only part of its body.
class RawConnection {
 public:
  // A constructor cannot use ASSERT, so a failure is kept in connected_ for the test to check.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  bool Send(const std::string& data) {
    // Without MSG_NOSIGNAL, writing to a connection the bridge has closed would end the whole test
    // program with SIGPIPE. A partly sent text counts as failure too.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // The answer's status line, or "" when none came within wait.
  std::string StatusLine(std::chrono::milliseconds wait) {
    // Splits the wait into seconds and microseconds: 300 ms becomes 0 and 300000. It limits each
    // recv, not the whole reading.
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A timeout, a closed connection and an error all look alike to the caller.
      if (n <= 0) return "";
      got.append(buf, size_t(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_;
  bool connected_ = false;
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
  EXPECT_EQ(json::parse(failed->body),
            (json{{"kind", "error"}, {"field", ""}, {"message", "conexão \"x\" não encontrada"}, {"detail", ""}}));
  EXPECT_EQ(call("NoSuchMethod", json::array())->status, 404);
  auto bad = call("Add", {"two"});
  EXPECT_EQ(bad->status, 500);
  // Only the start is compared, since a technical cause may follow it.
  EXPECT_TRUE(json::parse(bad->body)["message"].get<std::string>().starts_with("bad arguments for Add")) << bad->body;
  // A refused value keeps its kind and field to the page, in the words of the step that judged it; the
  // technical cause travels apart.
  auto refused = call("Refuses", json::array());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body), (json{{"kind", "invalid"},
                                              {"field", "port"},
                                              {"message", "porta: use um número de 1 a 65535"},
                                              {"detail", ""}}));
  auto busy = call("Busy", json::array());
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(json::parse(busy->body)["kind"], "busy");
  auto cancelled = call("Cancelled", json::array());
  EXPECT_EQ(json::parse(cancelled->body),
            (json{{"kind", "cancelled"}, {"field", ""}, {"message", "restauração: context canceled"}, {"detail", "context canceled"}}));
  // One call to Touch was made, so one is the full count.
  EXPECT_EQ(sideEffects, 1);
}

TEST_F(BridgeTest, RefusesCallsFromAnyoneButTheWindow) {
  std::string self = "http://127.0.0.1:" + std::to_string(bridge->Port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    // Says whether call() adds the right token. The host and origin cases do carry it, so each of
    // them is refused for its header alone.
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
    // The sink takes the same mutex on another thread, so the lock ends with this block, before
    // the next calls.
    std::lock_guard lock(logMu);
    EXPECT_GE(logged.size(), std::size(cases));
    EXPECT_EQ(logged.front().msg, "bridge request refused");
  }
  // Our own origin is fine.
  EXPECT_EQ(call("Touch", json::array(), {{"Origin", self}})->status, 200);
  // Pages from a rebound name are refused too.
  httplib::Client c("127.0.0.1", bridge->Port());
  // There is no token here, but that is not the cause: pages are served without one, as a later
  // test shows.
  EXPECT_EQ(c.Get("/index.html", {{"Host", "evil.example"}})->status, 403);
}

// A call is judged on its head: one that may not call is refused without its body being read, so a page
// without the token cannot make the bridge take in megabytes. The server's own read timeout is 10 s; the
// refusal must come while the announced body has not been sent.
TEST_F(BridgeTest, RefusesBeforeReadingTheBody) {
  const std::string port = std::to_string(bridge->Port());
  const std::string self = "127.0.0.1:" + port;
  struct Case {
    const char* name;
    std::string host, token, origin;
  } cases[] = {
      {"wrong token", self, std::string(64, '0'), ""},
      {"no token", self, "", ""},
      {"foreign host", "evil.example:" + port, bridge->Token(), ""},
      {"foreign origin", self, bridge->Token(), "http://evil.example"},
  };
  for (const auto& c : cases) {
    RawConnection conn(bridge->Port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    // Announces 8,000,000 bytes, of which ten are sent. A bridge that waited for the rest would
    // still be silent when the 5 s below run out, and the empty status line would fail the check.
    std::string head = "POST /call HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Type: application/json\r\n" +
                       "Content-Length: 8000000\r\n";
    if (!c.token.empty()) head += "X-Tarnwell-Token: " + c.token + "\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    ASSERT_TRUE(conn.Send(head + "\r\n{\"method\":")) << c.name;
    EXPECT_EQ(conn.StatusLine(5s), "HTTP/1.1 403 Forbidden") << c.name;
  }
  EXPECT_EQ(sideEffects, 0);

  // The window's own call with the same partial body is waited for, and answered once the body is whole.
  RawConnection conn(bridge->Port());
  ASSERT_TRUE(conn.Connected());
  std::string body = json{{"method", std::string(kServiceName) + ".Touch"}, {"args", json::array()}}.dump();
  ASSERT_TRUE(conn.Send("POST /call HTTP/1.1\r\nHost: " + self + "\r\nContent-Type: application/json\r\n" +
                        "X-Tarnwell-Token: " + bridge->Token() + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  // The announced length is right this time, but only ten bytes are there. Silence shows that the
  // call was neither refused nor run early.
  EXPECT_EQ(conn.StatusLine(300ms), "");
  ASSERT_TRUE(conn.Send(body.substr(10)));
  EXPECT_EQ(conn.StatusLine(5s), "HTTP/1.1 200 OK");
  EXPECT_EQ(sideEffects, 1);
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
  // A path that climbs out of the page folder is answered like a page that does not exist.
  EXPECT_EQ(c.Get("/../CMakeLists.txt")->status, 404);
  EXPECT_EQ(bridge->URL(), "http://127.0.0.1:" + std::to_string(bridge->Port()) + "/?token=" + bridge->Token());
  // The wrong token used above, 64 zeros, has this same length, so it is refused for its content
  // and not its size.
  EXPECT_EQ(bridge->Token().size(), 64u);
}

TEST_F(BridgeTest, ALongCallDoesNotBlockOthers) {
  std::thread slow([this] { EXPECT_EQ(call("Slow", json::array())->status, 200); });
  // Gives the slow call time to reach its handler, so that the twenty below really run beside it.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("AppVersion", json::array())->status, 200);
  // Must come before the join, because the handler does not return until it is set.
  release = true;
  slow.join();
}

TEST(DecodeCall, Table) {
  std::string svc(kServiceName);
  struct Case {
    std::string body;
    // The arguments may be left out but must be an array when given. The method needs the
    // service's prefix and a name after it, and the body must be a JSON object.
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
  // The service prefix is removed, leaving the bare name used as key in the method table.
  EXPECT_EQ(DecodeCall(cases[1].body)->method, "Add");
  // Arguments that were left out arrive as an empty array, so a handler can index them without
  // checking for null.
  EXPECT_EQ(DecodeCall(cases[0].body)->args, json::array());
}
