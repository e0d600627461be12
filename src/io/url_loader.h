// Loading an image from an http:// or https:// URL (DOdereVaRO::LoadUrl).
#pragma once
#include <string>

#include "platform/http_client.h"

namespace k4i {

// Whether the name begins with "http://" or "https://" (any case).
bool IsUrlSource(const std::string& name);

// Splits a URL into the request's scheme, host, port and path: the host part
// runs to the first "/", the port follows its first ":" (80, or 443 for
// https, when it is not a number). False, with the reason, for another
// scheme, no "/" after the host, an empty host or a port outside 1-65535.
bool ParseHttpUrl(const std::string& url, THttpRequest* out, std::string* why);

// Parses the URL and fetches it; a URL that cannot be fetched gives a
// response that is not Ok, with the reason.
THttpResponse FetchUrl(const std::string& url, const std::string& proxyAddress, const std::string& proxyUser,
                       const std::string& proxyPassword);

}  // namespace k4i
