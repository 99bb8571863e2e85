// Webhooks: the event's JSON posted to each address, signed with the hook's own secret so the receiver
// can tell it from a forgery: X-Tarnwell-Signature: sha256=<hex HMAC-SHA256 of the body>.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwell::notify {

inline constexpr std::string_view kSignatureHeader = "X-Tarnwell-Signature";
inline constexpr std::string_view kEventHeader = "X-Tarnwell-Event";
inline constexpr std::string_view kDeliveryHeader = "X-Tarnwell-Delivery";

// https, or http to a loopback host.
Status ValidateHookURL(const std::string& url);

// "sha256=" and the lower-case hex HMAC-SHA256 of body under secret.
std::string Sign(std::string_view secret, std::string_view body);

struct HookDelivery {
  std::string url;
  std::string secret;
  std::string event;  // the kind, for the event header
  int attempts = 4;   // 5xx, 408, 429 and transport failures are tried again, up to this many in all
  std::chrono::seconds first_wait{2};                           // doubled after each retry
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // per attempt
};

// Posts body; the waits between attempts are read from clock. The error says what the last attempt got.
Status Deliver(const Context& ctx, const HookDelivery& d, const std::string& body, const Clock& clock);

// The address with only scheme and host left: paths and queries of webhook addresses often hold tokens.
std::string HookLabel(const std::string& url);

}  // namespace tarnwell::notify
