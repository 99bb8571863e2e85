#include "platform/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/recording_server.h"

namespace tarnwell::platform {
namespace {

using namespace std::chrono_literals;
using testenv::RecordingServer;

TEST(URL, SecureOrLoopback) {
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
  EXPECT_EQ(srv.Requests().size(), 10u);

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
    got.append(chunk.substr(0, 100 - std::min<size_t>(100, got.size())));
    return got.size() < 100;
  };
  auto st = HttpClient().Do(Context::Background(), req, h);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(statusSeen, 200);
  EXPECT_EQ(got, std::string(100, 'x'));
}

}  // namespace
}  // namespace tarnwell::platform
