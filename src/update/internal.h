// Shared by the check and the download: the channel's address rule and its HTTP client.
#pragma once

#include "platform/http.h"

namespace tarnwell::update {

// https, or http to this computer; anything else is refused with kInsecureChannel.
Status checkChannelURL(const std::string& url);
// The given client's time limit (or fallback) and certificates, following redirects that keep to the
// rule above.
platform::HttpClient channelClient(const platform::HttpClient* given, std::chrono::milliseconds fallback);

}  // namespace tarnwell::update
