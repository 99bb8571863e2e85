// AWS Signature Version 4 (HMAC-SHA256 over OpenSSL). Written here rather than taken from libcurl's
// CURLOPT_AWS_SIGV4: that one (7.88) leaves the payload header, query sorting and path encoding to the
// caller, so it would save little and hide what is signed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace tarnwell::storage {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SigningInput {
  std::string method;
  std::string path;         // as sent: already URI-encoded ("/bucket/a%20b.fbk")
  Pairs query;              // names and values as meant (not encoded)
  Pairs headers;            // every header to sign, host included; x-amz-date is added by the signer
  std::string payloadHash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  SysTime time;
  std::string region;
  std::string service;
  std::string accessKey;
  std::string secretKey;
};

struct Signed {
  std::string amzDate;  // the x-amz-date value that was signed
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;
  std::string signature;
  std::string authorization;  // the Authorization header value
};

Signed SignV4(const SigningInput& in);

// RFC 3986 encoding as AWS wants it: everything but A-Z a-z 0-9 - _ . ~ (and "/" when keepSlash).
std::string uriEncode(std::string_view s, bool keepSlash);
// Sorted, encoded name=value pairs joined by "&".
std::string canonicalQuery(const Pairs& query);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
std::string toHex(std::string_view bytes);
// The signing key of a day, region and service.
std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

}  // namespace tarnwell::storage
