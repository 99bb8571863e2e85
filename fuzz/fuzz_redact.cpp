// Redact on any text: one line, at most 180 characters, no blank runs, and none of the patterns it
// removes (paths, passwords, keys, bearer tokens) left in what it returns.
#include <re2/re2.h>

#include <string>

#include "base/strings.h"
#include "check.h"
#include "mailreport/mailreport.h"

namespace {

size_t countRunes(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = 0;
    i += tarnwell::DecodeRune(s, i, cp);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = tarnwell::mailreport::Redact(in);

  FUZZ_CHECK(countRunes(out) <= 180, "more than 180 characters");
  for (unsigned char c : out) FUZZ_CHECK(c >= 32 && c != 127, "a control character is left");
  FUZZ_CHECK(out.find("  ") == std::string::npos, "a blank run is left");
  FUZZ_CHECK(out.empty() || (out.front() != ' ' && out.back() != ' '), "the ends are not trimmed");

  // What the report must never carry. The placeholder counts as neither blank nor value.
  static const RE2 secretAfterKey(R"re((?i)(password|passwd|senha|secret|api[_-]?key|token)\s*[:=]\s*\S+)re");
  static const RE2 accessKey(R"re(AKIA[0-9A-Z]{16})re");
  static const RE2 bearer(R"re((?i)(?:bearer\s+)[a-z0-9._~+/-]{12,})re");
  static const RE2 unixPath(R"re((?i)(?:/home/|/users/|/var/|/tmp/|/opt/)[a-z0-9])re");
  static const RE2 drivePath(R"re((?i)\b[a-z]:[\\/][a-z0-9])re");
  std::string stripped = out;
  RE2::GlobalReplace(&stripped, R"re(\[omitido\])re", "#");
  FUZZ_CHECK(!RE2::PartialMatch(stripped, secretAfterKey), "a secret after a key word is left");
  FUZZ_CHECK(!RE2::PartialMatch(out, accessKey), "an access key is left");
  FUZZ_CHECK(!RE2::PartialMatch(out, bearer), "a bearer token is left");
  FUZZ_CHECK(!RE2::PartialMatch(out, unixPath), "a home or system path is left");
  FUZZ_CHECK(!RE2::PartialMatch(out, drivePath), "a drive path is left");

  // The job name clip has the same shape with 80 characters, and is never empty.
  std::string job = tarnwell::mailreport::clipJob(in);
  FUZZ_CHECK(!job.empty() && countRunes(job) <= 80, "job name out of shape");
  return 0;
}
