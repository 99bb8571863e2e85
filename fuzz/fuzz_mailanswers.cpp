// The e-mail report service's answers (register, confirm, recipients, remove) on any status and body:
// an error answer is always an error with a message, a good answer gives what it carries, and what we
// read, written back as the service would, reads the same.
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "mailreport/mailreport.h"

using namespace tarnwell;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  const int which = data[0] % 4;
  const int status = (data[1] & 0x80) ? 200 + (data[1] & 0x7F) % 100 : 300 + (data[1] & 0x7F) * 2;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (body.size() > mailreport::kMaxAnswerBytes) return -1;  // longer answers are cut before reading

  // The error member of an object answer, if it is a non-empty text.
  json parsed = json::parse(body, nullptr, false);
  std::string named;
  if (parsed.is_object()) {
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) named = it->get<std::string>();
  }

  auto expectRefusal = [&](const Error& e) {
    FUZZ_CHECK(!e.Text().empty(), "a refusal without a message");
    if (!named.empty() && status >= 300) FUZZ_CHECK(e.Text() == named, "the service's own message was lost");
  };
  auto mustFail = [&](bool ok) {
    if (status >= 300) FUZZ_CHECK(!ok, "an error status read as success");
    if (!named.empty()) FUZZ_CHECK(!ok, "an answer naming an error read as success");
  };

  switch (which) {
    case 0: {
      auto r = mailreport::registerAnswer(status, body);
      mustFail(r.has_value());
      if (!r) return expectRefusal(r.error()), 0;
      FUZZ_CHECK(!r->empty(), "an empty pending id accepted");
      auto again = mailreport::registerAnswer(200, json{{"pending_id", *r}}.dump());
      FUZZ_CHECK(again && *again == *r, "a pending id written back reads different");
      break;
    }
    case 1: {
      auto r = mailreport::confirmAnswer(status, body);
      mustFail(r.has_value());
      if (!r) return expectRefusal(r.error()), 0;
      auto again = mailreport::confirmAnswer(200, json{{"token", *r}}.dump());
      FUZZ_CHECK(again && *again == *r, "a token written back reads different");
      break;
    }
    case 2: {
      auto r = mailreport::recipientsAnswer(status, body);
      mustFail(r.has_value());
      if (!r) return expectRefusal(r.error()), 0;
      auto again = mailreport::recipientsAnswer(200, json{{"emails", *r}}.dump());
      FUZZ_CHECK(again && *again == *r, "a recipient list written back reads different");
      break;
    }
    case 3: {
      auto r = mailreport::removeAnswer(status, body);
      mustFail(r.has_value());
      if (!r) return expectRefusal(r.error()), 0;
      auto again = mailreport::removeAnswer(200, json{{"revoked", *r}}.dump());
      FUZZ_CHECK(again && *again == *r, "a removal written back reads different");
      break;
    }
  }
  return 0;
}
