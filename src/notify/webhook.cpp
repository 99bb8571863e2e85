/*
 * Posts one event body to a webhook address, signed, and repeats the attempt while the failure
 * looks temporary. Deliver validates the address, builds the request once and runs it inside
 * RetryStatus, where the kind of error returned decides whether another attempt follows. All
 * attempts share the same delivery ID and signature, so a receiver can recognise a repeat. Logs
 * use HookLabel in place of the address.
 */
#include "notify/webhook.h"

#include <fmt/format.h>

#include "base/logkv.h"
#include "base/retry.h"
#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "version/version.h"

namespace tarnwell::notify {
namespace {

// 408 and 429 are the 4xx answers that a later attempt can change; the others would meet the same
// refusal again.
bool retryable(int status) {
  return status >= 500 || status == 408 || status == 429;
}

}  // namespace

Status ValidateHookURL(const std::string& url) {
  auto u = platform::ParseURL(TrimSpace(url));
  if (!u || (u->scheme != "https" && u->scheme != "http")) return Failf("endereço de webhook inválido");
  if (!platform::IsSecureOrLoopback(*u)) {
    return Fail(Error("o webhook precisa de https (http só para um endereço neste computador)"));
  }
  return Ok();
}

std::string HookLabel(const std::string& url) {
  auto u = platform::ParseURL(TrimSpace(url));
  // The unparsable text is not echoed, since it could still contain a token.
  if (!u) return "webhook";
  return "webhook " + u->scheme + "://" + u->host;
}

std::string Sign(std::string_view secret, std::string_view body) {
  return "sha256=" + platform::HexOf(platform::HmacSha256(secret, body));
}

Status Deliver(const Context& ctx, const HookDelivery& d, const std::string& body, const Clock& clock) {
  if (auto st = ValidateHookURL(d.url); !st) return st;
  if (d.secret.empty()) return Fail(Error("o webhook não tem segredo guardado"));
  unsigned char id[12];
  if (auto st = platform::RandomBytes(id); !st) return st;
  platform::HttpRequest req;
  req.method = "POST";
  req.url = TrimSpace(d.url);
  // The request points at the caller's string, and the signature below covers those same bytes, so
  // body must stay unchanged until Deliver returns.
  req.body = &body;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", fmt::format("Tarnwell/{}", version::kVersion)},
                 {std::string(kEventHeader), d.event},
                 {std::string(kDeliveryHeader), platform::HexOf({reinterpret_cast<const char*>(id), sizeof id})},
                 {std::string(kSignatureHeader), Sign(d.secret, body)}};
  platform::HttpClient client({.timeout = d.timeout});
  const std::string label = HookLabel(d.url);
  // A 5xx, 408, 429, a time-out or a refused connection is tried again; any other answer ends it.
  struct Refused {};
  // Zero or a negative count still makes one attempt.
  RetryPolicy p{.attempts = std::max(1, d.attempts),
                .first_wait = d.first_wait,
                .retryable = [](const Error& e) { return !e.Find<Refused>() && !e.Find<Cancelled>() && !e.Find<DeadlineExceeded>(); },
                .on_retry = [&](int attempt, std::chrono::nanoseconds, const Error& last) {
                  logkv::Warn("webhook retry", {{"hook", label}, {"attempt", attempt}, {"after", last.Text()}});
                }};
  return RetryStatus(ctx, clock, p, [&](int) -> Status {
    platform::HttpHandlers h;
    std::string answer;
    h.onBody = [&](std::string_view chunk) {
      // Keeps at most 512 bytes of the answer: with 500 held, a chunk of 100 adds 12. The min
      // stops the unsigned subtraction from wrapping.
      answer.append(chunk.substr(0, 512 - std::min<size_t>(512, answer.size())));
      return answer.size() < 512;
    };
    auto st = client.Do(ctx, req, h);
    // Tested before the result, so once the context is done its error is returned, even if an
    // answer arrived.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (st && *st < 300) return Ok();
    if (st) {
      Error e = Error::Format("o receptor respondeu {}", *st);
      // A 503 goes back bare and is retried; a 404 gets the Refused mark, which the policy's
      // predicate looks for, and ends the delivery. A 3xx that reaches this point is refused as
      // well.
      return Fail(retryable(*st) ? e : e.With(Refused{}));
    }
    // Only the reason is kept: the client's text starts with the whole address, which may hold a token.
    std::string why = st.error().Text();
    if (size_t at = why.rfind(": "); at != std::string::npos) why = why.substr(at + 2);
    return Fail(Error("sem resposta do receptor (" + why + ")"));
  });
}

}  // namespace tarnwell::notify
