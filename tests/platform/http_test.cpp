/*
 * Runs HttpClient and the URL helpers against a RecordingServer that listens in the same process.
 * A test registers handlers or fixed answers by method and path, sends a request through Do with a
 * Context and callbacks, then checks two sides: the status or error the client returned, and the
 * requests the server recorded. The server's record grows until Clear, so counts and indexes into
 * Requests() hold only for what was sent since then. Time limits are tested with handlers that
 * sleep well past the limit, so the outcome doesn't hang on a close race.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "support/recording_server.h"

namespace tarnwell::platform {
namespace {

using namespace std::chrono_literals;
using testenv::RecordingServer;

TEST(URL, SecureOrLoopback) {
  // Parsing and permission are separate answers: the ftp address parses but is refused, even on
  // localhost. "localhost.example.com" guards against matching the host by its beginning. When
  // parses is false there is no URL to ask about, so allowed is not looked at.
  struct c {
    std::string url;
    bool parses, allowed;
  };
  for (const auto& k : std::vector<c>{{"https://example.com/x", true, true},
                                      {"http://localhost:8080/x", true, true},
                                      {"http://127.0.0.1/x", true, true},
                                      {"http://example.com/x", true, false},
                                      {"http://localhost.example.com", true, false},
                                      {"ftp://localhost/x", true, false},
                                      {"example.com", false, false},
                                      {"", false, false}}) {
    auto u = ParseURL(k.url);
    ASSERT_EQ(u.has_value(), k.parses) << k.url;
    if (u) {
      EXPECT_EQ(IsSecureOrLoopback(*u), k.allowed) << k.url;
    }
  }
}

// Sends a plain GET and gives the status or the error. With a null body the chunks are dropped,
// but the handler still returns true, since false would stop the transfer.
Result<int> get(const HttpClient& c, const Context& ctx, const std::string& url, std::string* body = nullptr) {
  HttpRequest req;
  req.url = url;
  HttpHandlers h;
  h.onBody = [body](std::string_view chunk) {
    if (body) body->append(chunk);
    return true;
  };
  return c.Do(ctx, req, h);
}

TEST(HttpClient, TimeLimitAndContext) {
  RecordingServer srv;
  srv.On("GET /slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  // The two limits are told apart by their text: the client's own timeout names the request in
  // front of the reason, while an ended context gives its bare reason. Both are 200 ms against a
  // handler that sleeps 1500 ms.
  HttpOptions o;
  o.timeout = 200ms;
  auto limited = get(HttpClient(o), Context::Background(), srv.URL() + "/slow");
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().Text().starts_with("GET \"" + srv.URL() + "/slow\": ")) << limited.error().Text();

  auto deadline = get(HttpClient(), Context::Background().WithTimeout(200ms), srv.URL() + "/slow");
  ASSERT_FALSE(deadline.has_value());
  EXPECT_EQ(deadline.error().Text(), "context deadline exceeded");

  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto gone = get(HttpClient(), cancelled, srv.URL() + "/slow");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "context canceled");
}

TEST(HttpClient, Redirects) {
  RecordingServer srv;
  srv.On("GET /loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  srv.On("POST /form", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/done", 303); });
  srv.Answer("GET /done", 200, "done", "text/plain");
  HttpOptions o;
  o.followRedirects = true;
  HttpClient c(o);
  auto loop = get(c, Context::Background(), srv.URL() + "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().Text().ends_with("stopped after 10 redirects")) << loop.error().Text();
  // The limit counts requests, not hops: the first one plus nine followed redirects make 10, and
  // the tenth answer's redirect is not followed.
  EXPECT_EQ(srv.Requests().size(), 10u);

  // Drops the ten /loop requests, so that index 1 below is the request made after the redirect.
  srv.Clear();
  std::string body = "{}", got;
  HttpRequest req{"POST", srv.URL() + "/form", {{"Content-Type", "application/json"}}, &body};
  HttpHandlers h;
  h.onBody = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto st = c.Do(Context::Background(), req, h);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(got, "done");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A 303 turns the POST into a GET, and the JSON body must not travel along with it.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");

  // Without following, the redirect itself is the answer.
  auto plain = get(HttpClient(), Context::Background(), srv.URL() + "/loop");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 302);
}

TEST(HttpClient, StoppingTheBodyIsNotAnError) {
  RecordingServer srv;
  srv.Answer("GET /big", 200, std::string(1 << 20, 'x'), "text/plain");
  std::string got;
  HttpRequest req;
  req.url = srv.URL() + "/big";
  HttpHandlers h;
  int statusSeen = 0;
  h.onStatus = [&](int s) {
    statusSeen = s;
    return true;
  };
  h.onBody = [&](std::string_view chunk) {
    // Takes just enough to reach 100 bytes. With chunks of 60, the first adds 60 and asks for
    // more; the second adds 100 - 60 = 40 and returns false. The min keeps the unsigned
    // subtraction from wrapping.
    got.append(chunk.substr(0, 100 - std::min<size_t>(100, got.size())));
    return got.size() < 100;
  };
  auto st = HttpClient().Do(Context::Background(), req, h);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(statusSeen, 200);
  EXPECT_EQ(got, std::string(100, 'x'));
}

// A body read from a source in pieces arrives whole, with its size as Content-Length; the final answer's
// headers reach the caller before its status.
TEST(HttpClient, BodyFromSourceAndAnswerHeaders) {
  RecordingServer srv;
  srv.On("POST /part", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"d41d8cd9\"");
    res.set_header("x-amz-request-id", "R1");
    res.set_content("", "text/plain");
  });
  std::string data;
  // Running numbers make a lost, repeated or swapped piece show up in the comparison, which a body
  // of one repeated letter would hide. The last number may carry the text slightly past 3 MiB, so
  // the size is taken from the string itself.
  for (int i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i) + ",";
  int reads = 0;
  HttpBodySource src;
  src.size = int64_t(data.size());
  src.read = [&](int64_t off, std::span<char> buf) -> Result<size_t> {
    ++reads;
    size_t n = std::min<size_t>(buf.size(), 7000);  // fewer bytes than asked: the client asks again
    std::memcpy(buf.data(), data.data() + off, n);
    return n;
  };
  HttpRequest req;
  req.method = "POST";
  req.url = srv.URL() + "/part";
  req.source = &src;
  req.sendPiece = 512 * 1024;
  std::vector<std::pair<std::string, std::string>> headers;
  bool statusAfterHeaders = false;
  HttpHandlers h;
  h.onHeader = [&](std::string_view k, std::string_view v) { headers.emplace_back(k, v); };
  h.onStatus = [&](int) {
    statusAfterHeaders = !headers.empty();
    return true;
  };
  auto st = HttpClient().Do(Context::Background(), req, h);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(*st, 200);
  EXPECT_TRUE(statusAfterHeaders);
  EXPECT_GT(reads, 1);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, data);
  EXPECT_EQ(reqs[0].Header("content-length"), std::to_string(data.size()));
  // With an Expect header the client could hold the body back until the server sends an interim
  // answer.
  EXPECT_FALSE(reqs[0].Has("expect"));
  // Header names are compared without regard to case, as HTTP has it. A missing header yields
  // "(none)", which makes the failed comparison readable.
  auto value = [&](std::string_view name) {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(value("etag"), "\"d41d8cd9\"");
  EXPECT_EQ(value("x-amz-request-id"), "R1");
}

// An error of the source is the request's error, as it is: not a transport failure.
TEST(HttpClient, SourceErrorIsGivenAsItIs) {
  RecordingServer srv;
  srv.Answer("POST /part", 200, "");
  HttpBodySource src;
  src.size = 1 << 20;
  src.read = [](int64_t off, std::span<char> buf) -> Result<size_t> {
    // The first read succeeds and only a later offset fails, so the error arises with the body
    // already partly read.
    if (off > 0) return Failf("read archive.fbk: input/output error");
    std::memset(buf.data(), 'x', buf.size());
    return buf.size();
  };
  HttpRequest req{"POST", srv.URL() + "/part", {}, nullptr, &src};
  auto st = HttpClient().Do(Context::Background(), req, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "read archive.fbk: input/output error");
  // A caller that retries on HttpTransportError must not mistake a failing source for a network
  // fault.
  EXPECT_EQ(st.error().Find<HttpTransportError>(), nullptr);

  // req still points at src, so replacing read is enough to change the next request. Zero bytes
  // before the announced size means the source has ended, not that it should be asked again.
  src.read = [](int64_t, std::span<char>) -> Result<size_t> { return size_t(0); };
  auto shortBody = HttpClient().Do(Context::Background(), req, {});
  ASSERT_FALSE(shortBody.has_value());
  EXPECT_EQ(shortBody.error().Text(), "read: the body ended before its announced size");
}

// A client that keeps connections sends its next request on the same one; a plain client does not.
TEST(HttpClient, KeptConnectionsAreReused) {
  RecordingServer srv;
  std::mutex mu;
  std::vector<int> ports;
  srv.On("GET /x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The client's port identifies the connection: the same port on two requests means the same
    // socket. Handlers run on the server's threads, hence the lock here and around the checks.
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  HttpOptions o;
  o.reuseConnections = true;
  HttpClient kept(o);
  HttpClient copy = kept;  // shares the kept connections
  ASSERT_TRUE(get(kept, Context::Background(), srv.URL() + "/x").has_value());
  ASSERT_TRUE(get(copy, Context::Background(), srv.URL() + "/x").has_value());
  HttpClient plain;
  ASSERT_TRUE(get(plain, Context::Background(), srv.URL() + "/x").has_value());
  ASSERT_TRUE(get(plain, Context::Background(), srv.URL() + "/x").has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 4u);
  // Entries 0 and 1 come from kept and its copy, 2 and 3 from the plain client, in the order the
  // calls were made.
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[2], ports[3]);
}

// No answer at all, or one that stops moving, is a transport failure worth trying again; its reason
// comes without the request.
TEST(HttpClient, TransportFailuresSayWhetherToTryAgain) {
  int closedPort = 0;
  {
    // Starting a server and letting it go out of scope yields a port that was just released, so
    // connecting there is refused.
    RecordingServer gone;
    closedPort = gone.Port();
  }
  auto refused =
      get(HttpClient(), Context::Background(), "http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  ASSERT_FALSE(refused.has_value());
  const auto* te = refused.error().Find<HttpTransportError>();
  ASSERT_NE(te, nullptr) << refused.error().Text();
  EXPECT_TRUE(te->transient);
  EXPECT_FALSE(te->reason.empty());
  EXPECT_TRUE(refused.error().Text().ends_with(": " + te->reason)) << refused.error().Text();

  RecordingServer srv;
  srv.On("GET /stall", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content("late", "text/plain");
  });
  HttpRequest req;
  req.url = srv.URL() + "/stall";
  req.stallLimit = 1s;
  auto begin = std::chrono::steady_clock::now();
  auto stalled = HttpClient().Do(Context::Background(), req, {});
  ASSERT_FALSE(stalled.has_value());
  // The handler answers after 3 s, so ending before 2.9 s shows that the 1 s stall limit stopped
  // the request, not the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2900ms);
  te = stalled.error().Find<HttpTransportError>();
  ASSERT_NE(te, nullptr) << stalled.error().Text();
  EXPECT_TRUE(te->transient);
}

// HEAD gives the headers and the status, and waits for no body.
TEST(HttpClient, HeadTakesNoBody) {
  RecordingServer srv;
  srv.Answer("HEAD /obj", 200, std::string(5000, 'x'), "application/octet-stream");
  HttpRequest req;
  req.method = "HEAD";
  req.url = srv.URL() + "/obj";
  std::string length;
  HttpHandlers h;
  h.onHeader = [&](std::string_view k, std::string_view v) {
    if (EqualFold(k, "content-length")) length = v;
  };
  // The answer announces 5000 bytes that never follow. A client waiting for them would run into
  // the 5 s limit and fail here instead of hanging.
  auto st = HttpClient({.timeout = 5s}).Do(Context::Background(), req, h);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(length, "5000");
}

}  // namespace
}  // namespace tarnwell::platform
