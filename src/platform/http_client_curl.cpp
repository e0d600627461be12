// ParseHttpUrl and HttpGet on libcurl. The URL is split by libcurl's own URL
// parser, so the request goes to exactly the host libcurl would take from
// it; redirects are followed here, one request each, so that every target
// passes the same parser and the checks on scheme, downgrade and user
// information.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <memory>
#include <mutex>

#include "platform/http_body.h"
#include "platform/http_client.h"

namespace k4i {

namespace {

// curl_global_init is not thread-safe: the first use in the process runs it
// once, whichever thread comes first.
bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  // A failed initialisation is not retried: ok stays false and later calls of HttpGet report the
  // error too.
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct TEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; false when the URL has none.
bool UrlPart(CURLU* u, CURLUPart part, std::string* out, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return false;
  *out = text;
  curl_free(text);
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Where the body of the current response goes. A response that is not 2xx
// (an error page, a redirect) is read and dropped, up to a small amount.
struct TSink {
  CURL* Easy = nullptr;
  THttpBodySink Body;
  bool TooLarge = false;
  bool Started = false;  // the first byte of this response came
  bool Keep = false;     // a 2xx response
  uint64_t Dropped = 0;
  bool DropStopped = false;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  const size_t n = size * count;
  if (!sink->Started) {
    sink->Started = true;
    long status = 0;
    curl_easy_getinfo(sink->Easy, CURLINFO_RESPONSE_CODE, &status);
    sink->Keep = status >= 200 && status <= 299;
    curl_off_t length = -1;
    if (sink->Keep && curl_easy_getinfo(sink->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      try {
        if (!sink->Body.Expect(static_cast<uint64_t>(length))) {
          sink->TooLarge = true;
          return 0;
        }
      } catch (const std::bad_alloc&) {
        sink->TooLarge = true;
        return 0;
      }
    }
  }
  if (!sink->Keep) {
    sink->Dropped += n;
    if (sink->Dropped > (1u << 20)) {
      sink->DropStopped = true;
      return 0;
    }
    return n;
  }
  try {
    if (!sink->Body.Append(reinterpret_cast<const uint8_t*>(data), n)) {
      sink->TooLarge = true;
      return 0;  // ends the transfer
    }
  } catch (const std::bad_alloc&) {
    sink->TooLarge = true;
    return 0;
  }
  return n;
}

std::string Where(const THttpRequest& r) {
  return std::string(r.Https ? "https://" : "http://") + r.Host + ":" + std::to_string(r.Port);
}

using TClock = std::chrono::steady_clock;

int64_t MsLeft(TClock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
}

// Why a request that libcurl ended with rc failed, in the library's words for
// the limits it set.
std::string FailureText(CURL* c, CURLcode rc, const char* errors, const THttpRequest& request,
                        const THttpLimits& limits, TClock::time_point deadline) {
  const std::string where = Where(request);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0, secured = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured);
    if (MsLeft(deadline) <= 20)
      return "timeout: the fetch from " + where + " took longer than the limit of " +
             SecondsText(limits.TransferTimeoutMs) + " (KELVRA4IMAGE_URL_TIMEOUT)";
    if (connected == 0 || (request.Https && secured == 0))
      return "timeout: no connection to " + where + " within " + SecondsText(limits.ConnectTimeoutMs) +
             " (KELVRA4IMAGE_URL_TIMEOUT)";
    return "timeout: " + where + " sent less than " + std::to_string(limits.LowSpeedBytesPerSecond) +
           " bytes a second for " + SecondsText(limits.LowSpeedWindowMs) + " (KELVRA4IMAGE_URL_TIMEOUT)";
  }
  std::string text = rc == CURLE_COULDNT_CONNECT ? "cannot connect to " + where : std::string(curl_easy_strerror(rc));
  if (errors[0]) text += std::string(" (") + errors + ")";
  return text;
}

}  // namespace

bool ParseHttpUrl(const std::string& url, THttpRequest* out, std::string* why) {
  const std::string head = Lower(url.substr(0, 8));
  const size_t prefix = head.rfind("http://", 0) == 0 ? 7 : head == "https://" ? 8 : 0;
  if (prefix == 0) {
    *why = "only http:// and https:// addresses are fetched";
    return false;
  }
  // libcurl reads "http:///x" as "http://x/": an empty authority is refused
  // here, before it can name a host the text does not.
  if (url.size() == prefix || url[prefix] == '/' || url[prefix] == '?' || url[prefix] == '#') {
    *why = "the address names no host";
    return false;
  }
  if (!GlobalInit()) {
    *why = "the HTTP library could not be initialised";
    return false;
  }
  std::unique_ptr<CURLU, TUrlDeleter> u(curl_url());
  if (!u) {
    *why = "out of memory";
    return false;
  }
  // Spaces and bytes outside ASCII in the path are sent percent-encoded.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    *why = "the address has a port that is not a number from 1 to 65535";
    return false;
  }
  if (rc == CURLUE_NO_HOST) {
    *why = "the address names no host";
    return false;
  }
  if (rc != CURLUE_OK) {
    *why = std::string("the address is malformed (") + curl_url_strerror(rc) + ")";
    return false;
  }
  std::string scheme, text, host, zone, port, path, query;
  if (UrlPart(u.get(), CURLUPART_USER, &text) || UrlPart(u.get(), CURLUPART_PASSWORD, &text) ||
      UrlPart(u.get(), CURLUPART_OPTIONS, &text)) {
    *why = HttpUserInfoRefusal();
    return false;
  }
  if (!UrlPart(u.get(), CURLUPART_SCHEME, &scheme) || !UrlPart(u.get(), CURLUPART_HOST, &host) || host.empty()) {
    *why = "the address names no host";
    return false;
  }
  if (UrlPart(u.get(), CURLUPART_ZONEID, &zone) && host.size() > 2 && host.back() == ']')
    host.insert(host.size() - 1, std::string("%25").append(zone));
  long number = 0;
  if (UrlPart(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT)) number = std::strtol(port.c_str(), nullptr, 10);
  if (number < 1 || number > 65535) {
    *why = "the address has a port that is not a number from 1 to 65535";
    return false;
  }
  if (!UrlPart(u.get(), CURLUPART_PATH, &path) || path.empty()) path.assign(1, '/');
  if (UrlPart(u.get(), CURLUPART_QUERY, &query)) path.append(1, '?').append(query);
  out->Https = Lower(scheme) == "https";
  out->Host = host;
  out->Port = static_cast<uint16_t>(number);
  out->Path = path;
  return true;
}

THttpResponse HttpGet(const THttpRequest& request, const THttpLimits& limits) {
  THttpResponse r;
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max<int64_t>(limits.TransferTimeoutMs, 1));
  if (!GlobalInit()) {
    r.Error = "the HTTP library could not be initialised";
    return r;
  }
  std::unique_ptr<CURL, TEasyDeleter> easy(curl_easy_init());
  if (!easy) {
    r.Error = "the HTTP library could not start a request";
    return r;
  }
  CURL* c = easy.get();
  char errors[CURL_ERROR_SIZE] = {};
  TSink sink{c, THttpBodySink(limits.MaxBodyBytes)};
  std::unique_ptr<curl_slist, TListDeleter> headers;
  // The request: one GET over HTTP/1.1, fresh from the server.
  for (const char* h : {"Cache-Control: no-cache", "Pragma: no-cache"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (!next) {
      r.Error = "out of memory";
      return r;
    }
    headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/4.*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.CaFile.c_str());
  // A declared length over the limit ends the transfer before its body.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.MaxBodyBytes));
  if (limits.LowSpeedBytesPerSecond > 0 && limits.LowSpeedWindowMs > 0) {
    // libcurl counts the window in whole seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.LowSpeedBytesPerSecond));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, (limits.LowSpeedWindowMs + 999) / 1000)));
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // A named proxy; without one libcurl follows http_proxy, https_proxy and
  // no_proxy (an empty CURLOPT_PROXY would turn them off).
  if (!request.ProxyAddress.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, request.ProxyAddress.c_str());
    if (!request.ProxyUser.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, request.ProxyUser.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, request.ProxyPassword.c_str());
    }
  }

  THttpRequest current = request;
  for (int hop = 0;; ++hop) {
    const int64_t left = MsLeft(deadline);
    if (left <= 0) {
      r.Error = "timeout: the fetch from " + Where(current) + " took longer than the limit of " +
                SecondsText(limits.TransferTimeoutMs) + " (KELVRA4IMAGE_URL_TIMEOUT)";
      break;
    }
    const std::string url = Where(current) + current.Path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::clamp<int64_t>(limits.ConnectTimeoutMs, 1, left)));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    sink.Body.Clear();
    sink.TooLarge = sink.Started = sink.Keep = sink.DropStopped = false;
    sink.Dropped = 0;
    errors[0] = 0;
    const CURLcode rc = curl_easy_perform(c);
    r.Status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.Status);
    if (sink.TooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      r.Error = HttpBodyLimitText(limits);
      break;
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.DropStopped)) {
      r.Error = FailureText(c, rc, errors, current, limits, deadline);
      break;
    }
    const long s = r.Status;
    char* location = nullptr;
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      if (hop == limits.MaxRedirects) {
        r.Error = "more than " + std::to_string(limits.MaxRedirects) + " redirects";
        break;
      }
      THttpRequest next;
      std::string why;
      if (!ParseHttpUrl(location, &next, &why)) {
        r.Error = "a redirect was refused: " + why;
        break;
      }
      if (current.Https && !next.Https) {
        r.Error = "a redirect from https to http (a downgrade) was refused";
        break;
      }
      next.ProxyAddress = request.ProxyAddress;
      next.ProxyUser = request.ProxyUser;
      next.ProxyPassword = request.ProxyPassword;
      current = next;
      continue;
    }
    if (s < 200 || s > 299) {
      r.Error = "the server answered with HTTP status " + std::to_string(s);
      break;
    }
    try {
      r.Body = sink.Body.Take();
      r.Ok = true;
    } catch (const std::bad_alloc&) {
      r.Error = "out of memory for a response body of " + std::to_string(sink.Body.Size()) + " bytes";
    }
    break;
  }
  if (!r.Ok) FinishFailedResponse(r, request);
  return r;
}

}  // namespace k4i
