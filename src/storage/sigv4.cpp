/*
 * Signs a request with AWS Signature Version 4. SignV4 puts the request into one canonical text,
 * hashes that into a string to sign, and signs it with a key derived from the secret, day, region
 * and service. The server rebuilds the same text from what it receives, so sorting, encoding and
 * spacing must match byte for byte. The intermediate texts are returned along with the signature.
 */
#include "storage/sigv4.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/crypto.h"

namespace tarnwell::storage {

std::string toHex(std::string_view bytes) { return platform::HexOf(bytes); }

std::string sha256Hex(std::string_view data) { return toHex(platform::Digest(platform::HashAlgo::Sha256, data)); }

std::string hmacSha256(std::string_view key, std::string_view data) { return platform::HmacSha256(key, data); }

// Each HMAC result, as raw bytes and not hex, is the key of the next step. The key therefore holds
// for one day, region and service only.
std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = hmacSha256("AWS4" + std::string(secret), date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  return hmacSha256(k, "aws4_request");
}

// Works on bytes, so a two-byte UTF-8 character becomes two escapes, and a space becomes %20, not
// "+". The unsigned char matters: a negative value would make c >> 4 index outside the digits.
std::string uriEncode(std::string_view s, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string canonicalQuery(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorted after encoding, because the order is that of the encoded text. The pairs b="" and
  // a="x/y" give "a=x%2Fy&b=": an empty value keeps its "=".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

namespace {
// Trimmed, with runs of blanks inside made one space.
std::string trimAll(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // The space is written only once another character follows, so "a", two blanks and "b" give "a
    // b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}
}  // namespace

// Adds only x-amz-date itself, so the host header must already be in in.headers. The path goes in
// as given and must be encoded beforehand.
Signed SignV4(const SigningInput& in) {
  Signed s;
  s.amzDate = cctz::format("%Y%m%dT%H%M%SZ", in.time, cctz::utc_time_zone());
  std::string date = s.amzDate.substr(0, 8);

  // Lower-case names, values of repeated names joined by ",", sorted by name.
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : in.headers) {
    std::string name = ToLowerASCII(TrimSpace(k));
    // A caller's own date is dropped, so the signed one always comes from in.time and agrees with
    // the scope.
    if (name == "x-amz-date") continue;
    hs.emplace_back(name, trimAll(v));
  }
  hs.emplace_back("x-amz-date", s.amzDate);
  // Stable, so values of a repeated name keep the order they were given in.
  std::stable_sort(hs.begin(), hs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string canonHeaders;
  for (size_t i = 0; i < hs.size(); i++) {
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // For x-a with values 1 and 2, the line "x-a:1" is reopened and becomes "x-a:1,2", and the
      // name is listed once in signedHeaders.
      canonHeaders.pop_back();  // the "\n"
      canonHeaders += "," + hs[i].second + "\n";
      continue;
    }
    if (!s.signedHeaders.empty()) s.signedHeaders += ';';
    s.signedHeaders += hs[i].first;
    canonHeaders += hs[i].first + ":" + hs[i].second + "\n";
  }

  // canonHeaders already ends in a line break, so the one added here makes the blank line the
  // format requires before the signed names.
  s.canonicalRequest = in.method + "\n" + (in.path.empty() ? "/" : in.path) + "\n" +
                       canonicalQuery(in.query) + "\n" + canonHeaders + "\n" + s.signedHeaders + "\n" +
                       in.payloadHash;
  std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  s.stringToSign = "AWS4-HMAC-SHA256\n" + s.amzDate + "\n" + scope + "\n" + sha256Hex(s.canonicalRequest);
  s.signature = toHex(hmacSha256(signingKey(in.secretKey, date, in.region, in.service), s.stringToSign));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + in.accessKey + "/" + scope +
                    ", SignedHeaders=" + s.signedHeaders + ", Signature=" + s.signature;
  return s;
}

}  // namespace tarnwell::storage
