// HttpGet on libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/http_client.h"

namespace k4i {

namespace {

// curl_global_init is not thread-safe: the first use in the process runs it
// once, whichever thread comes first.
bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct TEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct TSink {
  std::vector<uint8_t>* Body;
  uint64_t Limit;
  bool TooLarge = false;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  const uint64_t n = static_cast<uint64_t>(size) * count;
  if (sink->Body->size() + n > sink->Limit) {
    sink->TooLarge = true;
    return 0;  // ends the transfer
  }
  sink->Body->insert(sink->Body->end(), data, data + n);
  return size * count;
}

}  // namespace

THttpResponse HttpGet(const THttpRequest& request, const THttpLimits& limits) {
  THttpResponse r;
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
  const std::string url =
      std::string(request.Https ? "https://" : "http://") + request.Host + ":" + std::to_string(request.Port) + request.Path;
  char errors[CURL_ERROR_SIZE] = {};
  TSink sink{&r.Body, limits.MaxBodyBytes};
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
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/4.*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(limits.MaxRedirects));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.CaFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectTimeoutMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.TransferTimeoutMs));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.Limit));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // An empty proxy turns off the environment's proxy variables.
  curl_easy_setopt(c, CURLOPT_PROXY, request.ProxyAddress.c_str());
  if (!request.ProxyAddress.empty() && !request.ProxyUser.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, request.ProxyUser.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, request.ProxyPassword.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.Status);
  if (sink.TooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    r.Error = "the response body exceeds the limit of " + std::to_string(sink.Limit) + " bytes";
  } else if (rc != CURLE_OK) {
    r.Error = curl_easy_strerror(rc);
    if (errors[0]) r.Error += std::string(" (") + errors + ")";
  } else if (r.Status < 200 || r.Status > 299) {
    r.Error = "the server answered with HTTP status " + std::to_string(r.Status);
  } else {
    r.Ok = true;
  }
  if (!r.Ok) FinishFailedResponse(r, request);
  return r;
}

}  // namespace k4i
