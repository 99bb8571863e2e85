// HttpClient on WinHTTP against a loopback server in this process. The behaviour shared with Linux is
// checked by http_test.cpp, which runs here too; these cases reach what WinHTTP does its own way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "platform/http.h"
#include "support/recording_server.h"

namespace tarnwell::platform {
namespace {

using namespace std::chrono_literals;
using testenv::RecordingServer;

// Addresses the way the Windows side reads them (WinHTTP's own parser is not used: it knows no
// other scheme than http and https).
TEST(WindowsURL, Parts) {
  struct c {
    std::string url;
    bool parses;
    std::string scheme, host, full;
  };
  for (const auto& k : std::vector<c>{
           {"HTTPS://Example.COM", true, "https", "example.com", "https://example.com/"},
           {"http://127.0.0.1:8080/a/b?x=1#f", true, "http", "127.0.0.1", "http://127.0.0.1:8080/a/b?x=1#f"},
           {"http://user:pw@host/x", true, "http", "host", "http://user:pw@host/x"},
           {"http://[::1]:9000/k", true, "http", "[::1]", "http://[::1]:9000/k"},
           {"ftp://localhost/x", true, "ftp", "localhost", "ftp://localhost/x"},
           {"http://", false, "", "", ""},
           {"http://a b/", false, "", "", ""},
           {"http://h:99999/", false, "", "", ""},
           {"http:/h/x", false, "", "", ""},
           {"1http://h/", false, "", "", ""},
       }) {
    auto u = ParseURL(k.url);
    ASSERT_EQ(u.has_value(), k.parses) << k.url;
    if (!u) continue;
    EXPECT_EQ(u->scheme, k.scheme) << k.url;
    EXPECT_EQ(u->host, k.host) << k.url;
    EXPECT_EQ(u->full, k.full) << k.url;
  }
}

// The request's headers go as given, with nothing WinHTTP would add on its own (Accept, cookies); the
// answer's headers come back before its status, names as sent.
TEST(WindowsHttp, HeadersBothWays) {
  RecordingServer srv;
  srv.On("GET /h", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=1");
    res.set_header("X-Echo", req.get_header_value("X-Tarnwell-Test"));
    res.set_content("corpo", "text/plain");
  });
  HttpOptions kept;
  kept.reuseConnections = true;
  HttpClient client(kept);
  HttpRequest req;
  req.url = srv.URL() + "/h";
  req.headers = {{"X-Tarnwell-Test", "valor 1"}, {"Authorization", "AWS4-HMAC-SHA256 Credential=x"}};
  std::vector<std::pair<std::string, std::string>> got;
  std::string body;
  int statusSeenAfter = -1;
  HttpHandlers h;
  h.onHeader = [&](std::string_view k, std::string_view v) { got.emplace_back(k, v); };
  h.onStatus = [&](int) {
    statusSeenAfter = int(got.size());
    return true;
  };
  h.onBody = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  for (int round = 0; round < 2; ++round) {  // the second would carry a cookie if WinHTTP kept one
    got.clear();
    body.clear();
    auto st = client.Do(Context::Background(), req, h);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(*st, 200);
    EXPECT_EQ(body, "corpo");
    EXPECT_EQ(statusSeenAfter, int(got.size()));
  }
  auto value = [&](std::string_view name) {
    for (const auto& [k, v] : got) {
      if (k == name) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(value("X-Echo"), "valor 1");
  EXPECT_EQ(value("Content-Length"), "5");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("x-tarnwell-test"), "valor 1");
    EXPECT_EQ(r.Header("authorization"), "AWS4-HMAC-SHA256 Credential=x");
    EXPECT_FALSE(r.Has("accept"));
    EXPECT_FALSE(r.Has("cookie"));
    EXPECT_FALSE(r.Has("expect"));
  }
}

// A PUT body read in pieces arrives whole with its size as Content-Length, at the path as given when
// rawPath is set and tidied when not; a kept connection the server has closed meanwhile costs nothing
// but a new one (the body is read again from its start if WinHTTP has to send it again).
TEST(WindowsHttp, StreamedPutAndPaths) {
  RecordingServer srv;
  srv.Answer("PUT /bucket/a/../k", 200, "");
  srv.Answer("PUT /bucket/k", 201, "");
  std::string data;
  for (int i = 0; data.size() < (2u << 20); ++i) data += std::to_string(i) + ";";
  std::atomic<int> reads = 0, fromStart = 0;
  HttpBodySource src;
  src.size = int64_t(data.size());
  src.read = [&](int64_t off, std::span<char> buf) -> Result<size_t> {
    ++reads;
    if (off == 0) ++fromStart;
    size_t n = std::min<size_t>(buf.size(), 7000);
    std::memcpy(buf.data(), data.data() + off, n);
    return n;
  };
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.URL() + "/bucket/a/../k";
  req.source = &src;
  req.sendPiece = 256 * 1024;
  struct c {
    bool raw;
    int status;
    std::string path;
  };
  for (const auto& k : std::vector<c>{{true, 200, "/bucket/a/../k"}, {false, 201, "/bucket/k"}}) {
    HttpOptions o;
    o.reuseConnections = true;
    o.rawPath = k.raw;
    HttpClient client(o);
    for (int round = 0; round < 2; ++round) {
      srv.Clear();
      fromStart = 0;
      auto st = client.Do(Context::Background(), req, {});
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(*st, k.status);
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].path, k.path);
      EXPECT_EQ(reqs[0].Header("content-length"), std::to_string(data.size()));
      EXPECT_TRUE(reqs[0].body == data) << "a body of " << reqs[0].body.size() << " bytes";
      EXPECT_GE(fromStart.load(), 1);
      if (round == 0) std::this_thread::sleep_for(1500ms);  // past the server's keep-alive time
    }
  }
  EXPECT_GT(reads.load(), 4 * int(data.size() / 7000) - 4);
}

// Redirects are followed by the client, each address passing allowRedirect first; a refused one ends
// the request with the policy's own error, before anything is sent there.
TEST(WindowsHttp, RedirectsPassThePolicy) {
  RecordingServer srv;
  srv.On("GET /from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("to?x=1"); });
  srv.Answer("GET /to", 200, "chegou", "text/plain");
  std::vector<std::string> asked;
  bool allow = true;
  HttpOptions o;
  o.followRedirects = true;
  o.allowRedirect = [&](const std::string& url) -> Status {
    asked.push_back(url);
    if (!allow) return Failf("redirect to {} not allowed", url);
    return Ok();
  };
  HttpClient client(o);
  HttpRequest req;
  req.url = srv.URL() + "/from";
  std::string body;
  HttpHandlers h;
  h.onBody = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto ok = client.Do(Context::Background(), req, h);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, 200);
  EXPECT_EQ(body, "chegou");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], srv.URL() + "/to?x=1");

  allow = false;
  asked.clear();
  srv.Clear();
  auto refused = client.Do(Context::Background(), req, h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "redirect to " + srv.URL() + "/to?x=1 not allowed");
  EXPECT_EQ(refused.error().Find<HttpTransportError>(), nullptr);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/from");
}

// Whatever WinHTTP is waiting on, the request ends when it should: a silent server past the stall
// limit or the client's time limit, a context cancelled midway, a port nobody listens on.
TEST(WindowsHttp, RequestsEndOnTime) {
  RecordingServer srv;
  srv.On("GET /silent", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(4s);
    res.set_content("late", "text/plain");
  });
  int closedPort = 0;
  {
    RecordingServer gone;
    closedPort = gone.Port();
  }
  const std::string silent = srv.URL() + "/silent";
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  struct c {
    std::string name, url;
    std::chrono::seconds stall;
    std::chrono::milliseconds timeout, cancelAfter;
    std::string text;  // the whole error, or its end after ": " when it starts with "…"
    bool transportError, transient;
    std::chrono::milliseconds within;
  };
  for (const auto& k : std::vector<c>{
           {"stall limit", silent, 1s, 0ms, 0ms, "", true, true, 3000ms},
           {"client time limit", silent, 0s, 400ms, 0ms, "…timed out after 400 milliseconds", true, true, 2000ms},
           {"cancelled midway", silent, 0s, 0ms, 300ms, "context canceled", false, false, 2000ms},
           {"nobody listening", closed, 0s, 0ms, 0ms, "", true, true, 3000ms},
       }) {
    Context ctx = Context::Background().WithCancel();
    std::jthread canceller;
    if (k.cancelAfter.count() > 0) {
      canceller = std::jthread([&ctx, after = k.cancelAfter] {
        std::this_thread::sleep_for(after);
        ctx.Cancel();
      });
    }
    HttpRequest req;
    req.url = k.url;
    req.stallLimit = k.stall;
    auto begin = std::chrono::steady_clock::now();
    HttpOptions o;
    o.timeout = k.timeout;
    auto st = HttpClient(o).Do(ctx, req, {});
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(st.has_value()) << k.name;
    EXPECT_LT(took, k.within) << k.name;
    const auto& text = st.error().Text();
    if (k.text.starts_with("…")) {
      EXPECT_TRUE(text.ends_with(": " + k.text.substr(std::string("…").size()))) << k.name << ": " << text;
    } else if (!k.text.empty()) {
      EXPECT_EQ(text, k.text) << k.name;
    }
    const auto* te = st.error().Find<HttpTransportError>();
    ASSERT_EQ(te != nullptr, k.transportError) << k.name << ": " << text;
    if (te) {
      EXPECT_EQ(te->transient, k.transient) << k.name;
      EXPECT_TRUE(text.starts_with("GET " + Quote(k.url) + ": ")) << k.name << ": " << text;
      EXPECT_TRUE(text.ends_with(": " + te->reason)) << k.name << ": " << text;
    }
  }
}

// A certificate file that cannot be used is said before anything is sent.
TEST(WindowsHttp, UnusableCAFile) {
  RecordingServer srv;
  HttpRequest req;
  req.url = srv.URL() + "/x";
  HttpOptions o;
  o.caFile = "C:\\no\\such\\ca.pem";
  auto missing = HttpClient(o).Do(Context::Background(), req, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("ca.pem"), std::string::npos) << missing.error().Text();
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace tarnwell::platform
