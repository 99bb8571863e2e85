#include "platform/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace tarnwell::platform {

namespace {

struct transfer {
  const std::string* message = nullptr;
  size_t sent = 0;
  std::string lastAnswer;
  const Context* ctx = nullptr;
  bool quitting = false;
};

size_t readMessage(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t room = size * n;
  size_t left = t->message->size() - t->sent;
  size_t k = std::min(room, left);
  std::memcpy(buf, t->message->data() + t->sent, k);
  t->sent += k;
  return k;
}

// Only what the server says is kept: what we send includes the login. Its goodbye is not kept either:
// libcurl says QUIT after a refusal (of a recipient, say) and at the clean-up, and the answer to that
// would hide the one that matters.
int debugLine(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<transfer*>(user);
  if (type == CURLINFO_HEADER_OUT && StartsWith(std::string_view(data, size), "QUIT")) t->quitting = true;
  if (type != CURLINFO_HEADER_IN || t->quitting) return 0;
  std::string line = TrimSpace(std::string_view(data, size));
  if (!line.empty()) t->lastAnswer = line;
  return 0;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

void setOptions(CURL* h, const MailSubmission& m, transfer& tr, curl_slist* rcpt, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, m.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (m.requireStartTLS) curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, m.caFile.c_str());
  // Schannel (Windows) asks whether the server's certificate was revoked, and by default refuses when no
  // one can say: a private CA (caFile) seldom publishes a revocation list, and an office network may not
  // reach a public one. An unknown answer lets the mail through, a certificate known to be revoked is
  // still refused. OpenSSL (Linux) checks no revocation and ignores the flag.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!m.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, m.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, m.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, m.from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &tr);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(m.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(m.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debugLine);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &tr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &tr);
}

}  // namespace

MailOutcome SubmitMail(const Context& ctx, const MailSubmission& m, const std::string& message) {
  MailOutcome out;
  CURL* h = curl_easy_init();
  if (!h) {
    out.failure = "libcurl indisponível";
    return out;
  }
  transfer tr{&message, 0, {}, &ctx, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* rcpt = nullptr;
  for (const auto& r : m.to) rcpt = curl_slist_append(rcpt, r.c_str());
  setOptions(h, m, tr, rcpt, errbuf);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(h);
  out.sent = rc == CURLE_OK;
  out.cancelled = rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done();
  out.lastReply = std::move(tr.lastAnswer);
  if (!out.sent) out.failure = errbuf[0] ? TrimSpace(errbuf) : std::string(curl_easy_strerror(rc));
  return out;
}

}  // namespace tarnwell::platform
