// HttpGet on WinInet. The library is loaded by name on first use and its
// entry points resolved from it, so the DLL does not import it.
//
// URLs are split by InternetCrackUrlA, after checks of our own on the
// authority (no user information, a numeric port) that the split must agree
// with. Redirects are not left to WinInet (INTERNET_FLAG_NO_AUTO_REDIRECT):
// each Location is resolved here and parsed like a URL, its scheme checked
// (never from https to http) and the hops counted, and a new connection made
// for it. Time limits: the connection's through
// INTERNET_OPTION_CONNECT_TIMEOUT; the whole fetch's as a deadline, and the
// low-speed window as the longest wait for any byte, both through the
// receive and send time-outs; each read takes only what has arrived
// (InternetQueryDataAvailable), so a trickle is counted as it comes.
//
// Proxies: the component's own, else the http_proxy, https_proxy,
// all_proxy and no_proxy variables, read as libcurl reads them.
//
// The tests' own CA file: WinInet verifies against the system's store only,
// so with a test CA set the unknown-authority check alone is waived and the
// server's chain (INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT) must end in a
// certificate of that file, with every signature and date valid. Host name
// and date checks stay with WinInet.
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/http_body.h"
#include "platform/http_client.h"

namespace k4i {

namespace {

struct TWinInet {
  HMODULE Module = nullptr;
  decltype(&::InternetOpenA) InternetOpenA = nullptr;
  decltype(&::InternetCloseHandle) InternetCloseHandle = nullptr;
  decltype(&::InternetConnectA) InternetConnectA = nullptr;
  decltype(&::HttpOpenRequestA) HttpOpenRequestA = nullptr;
  decltype(&::HttpSendRequestA) HttpSendRequestA = nullptr;
  decltype(&::InternetReadFile) InternetReadFile = nullptr;
  decltype(&::InternetSetOptionA) InternetSetOptionA = nullptr;
  decltype(&::InternetQueryOptionA) InternetQueryOptionA = nullptr;
  decltype(&::HttpQueryInfoA) HttpQueryInfoA = nullptr;
  decltype(&::HttpAddRequestHeadersA) HttpAddRequestHeadersA = nullptr;
  decltype(&::InternetGetLastResponseInfoA) InternetGetLastResponseInfoA = nullptr;
  decltype(&::InternetQueryDataAvailable) InternetQueryDataAvailable = nullptr;
  decltype(&::InternetCrackUrlA) InternetCrackUrlA = nullptr;
};

struct TCrypt32 {
  HMODULE Module = nullptr;
  decltype(&::CryptStringToBinaryA) CryptStringToBinaryA = nullptr;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain = nullptr;
};

template <class F>
bool Resolve(HMODULE m, const char* name, F& f) {
  f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return f != nullptr;
}

// Loaded once per process and kept until it ends (a library freed while the
// DLL unloads could still be in use by another of its clients' threads).
const TWinInet* WinInet() {
  static std::once_flag once;
  static TWinInet api;
  static bool ok = false;
  std::call_once(once, [] {
    api.Module = LoadLibraryA("wininet.dll");
    HMODULE m = api.Module;
    ok = m && Resolve(m, "InternetOpenA", api.InternetOpenA) &&
         Resolve(m, "InternetCloseHandle", api.InternetCloseHandle) &&
         Resolve(m, "InternetConnectA", api.InternetConnectA) &&
         Resolve(m, "HttpOpenRequestA", api.HttpOpenRequestA) &&
         Resolve(m, "HttpSendRequestA", api.HttpSendRequestA) &&
         Resolve(m, "InternetReadFile", api.InternetReadFile) &&
         Resolve(m, "InternetSetOptionA", api.InternetSetOptionA) &&
         Resolve(m, "InternetQueryOptionA", api.InternetQueryOptionA) &&
         Resolve(m, "HttpQueryInfoA", api.HttpQueryInfoA) &&
         Resolve(m, "HttpAddRequestHeadersA", api.HttpAddRequestHeadersA) &&
         Resolve(m, "InternetGetLastResponseInfoA", api.InternetGetLastResponseInfoA) &&
         Resolve(m, "InternetQueryDataAvailable", api.InternetQueryDataAvailable) &&
         Resolve(m, "InternetCrackUrlA", api.InternetCrackUrlA);
  });
  return ok ? &api : nullptr;
}

const TCrypt32* Crypt32() {
  static std::once_flag once;
  static TCrypt32 api;
  static bool ok = false;
  std::call_once(once, [] {
    api.Module = LoadLibraryA("crypt32.dll");
    ok = api.Module && Resolve(api.Module, "CryptStringToBinaryA", api.CryptStringToBinaryA) &&
         Resolve(api.Module, "CertFreeCertificateChain", api.CertFreeCertificateChain);
  });
  return ok ? &api : nullptr;
}

// One HINTERNET, closed when it goes.
class THandle {
 public:
  THandle(const TWinInet* api, HINTERNET h) : api_(api), h_(h) {}
  ~THandle() {
    if (h_) api_->InternetCloseHandle(h_);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  const TWinInet* api_;
  HINTERNET h_;
};

// The wording of WinInet's errors that the callers act on; the system's text
// (from WinInet's own message table) for the rest.
std::string ErrorText(const TWinInet* api, DWORD code, const std::string& where) {
  switch (code) {
    case ERROR_INTERNET_TIMEOUT: return "timeout: " + where + " took longer than the time limit";
    case ERROR_INTERNET_CANNOT_CONNECT: return "cannot connect to " + where;
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return "cannot resolve the host name of " + where;
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET: return "the connection to " + where + " was broken off";
    case ERROR_INTERNET_INVALID_CA:
      return "the server's certificate is not trusted (unknown certificate authority) at " + where;
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
      return "the server's certificate does not match the host name of " + where;
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid at " + where;
    case ERROR_INTERNET_SEC_CERT_REVOKED: return "the server's certificate is revoked at " + where;
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_INVALID_CERT: return "the server's certificate is invalid at " + where;
    case ERROR_INTERNET_EXTENDED_ERROR: {
      DWORD detail = 0, n = 0;
      api->InternetGetLastResponseInfoA(&detail, nullptr, &n);
      std::string text(n + 1, '\0');
      if (n && api->InternetGetLastResponseInfoA(&detail, text.data(), &n)) {
        text.resize(n);
        return "the server at " + where + " answered: " + text;
      }
      break;
    }
    default: break;
  }
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 api->Module, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n && text ? std::string(text, n) : "internet error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s + " (" + where + ")";
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string WithoutDotSegments(const std::string& path);

}  // namespace

// Our own reading of the authority comes first (user information, the
// port's digits); InternetCrackUrlA then splits the URL, and must agree with
// it on host and port.
bool ParseHttpUrl(const std::string& url, THttpRequest* out, std::string* why) {
  const size_t prefix = StartsWithNoCase(url, "http://") ? 7 : StartsWithNoCase(url, "https://") ? 8 : 0;
  if (prefix == 0) {
    *why = "only http:// and https:// addresses are fetched";
    return false;
  }
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) {
      *why = "the address is malformed (a control character)";
      return false;
    }
  const size_t end = std::min(url.find_first_of("/?#", prefix), url.size());
  const std::string authority = url.substr(prefix, end - prefix);
  if (authority.find('@') != std::string::npos) {
    *why = HttpUserInfoRefusal();
    return false;
  }
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      *why = "the address is malformed (an IPv6 address without its \"]\")";
      return false;
    }
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") {
    *why = "the address names no host";
    return false;
  }
  const char* kHostChars = host[0] == '[' ? "0123456789abcdefABCDEF:.%[]" :
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~%";
  if (host.find_first_not_of(kHostChars) != std::string::npos) {
    *why = "the address is malformed (a character that no host name holds)";
    return false;
  }
  long number = prefix == 8 ? 443 : 80;
  if (!port.empty()) {
    number = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos ? std::stol(port) : 0;
  }
  if (number < 1 || number > 65535) {
    *why = "the address has a port that is not a number from 1 to 65535";
    return false;
  }
  const TWinInet* api = WinInet();
  if (!api) {
    *why = "the system's internet library (wininet.dll) could not be loaded";
    return false;
  }
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;  // pointers into url
  // With the port written out: some versions misread "[::1]/x" without one.
  const std::string full = url.substr(0, prefix) + host + ":" + std::to_string(number) + url.substr(end);
  if (!api->InternetCrackUrlA(full.c_str(), static_cast<DWORD>(full.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    *why = "the address is malformed";
    return false;
  }
  std::string cracked(parts.lpszHostName ? parts.lpszHostName : "", parts.dwHostNameLength);
  if (!cracked.empty() && cracked[0] != '[' && host[0] == '[') cracked = "[" + cracked + "]";
  if (cracked.size() != host.size() ||
      !std::equal(cracked.begin(), cracked.end(), host.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      }) ||
      parts.nPort != number) {
    *why = "the address is malformed (its host or port is ambiguous)";
    return false;
  }
  std::string path(parts.lpszUrlPath ? parts.lpszUrlPath : "", parts.dwUrlPathLength);
  path += std::string(parts.lpszExtraInfo ? parts.lpszExtraInfo : "", parts.dwExtraInfoLength);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path[0] != '/') path.insert(0, 1, '/');
  // Spaces and bytes outside ASCII are sent percent-encoded.
  std::string encoded;
  for (unsigned char c : path) {
    if (c == ' ' || c >= 0x80) {
      static const char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    } else {
      encoded += static_cast<char>(c);
    }
  }
  out->Https = prefix == 8;
  out->Host = host;
  out->Port = static_cast<uint16_t>(number);
  out->Path = WithoutDotSegments(encoded);
  return true;
}

namespace {

// A path with its "." and ".." segments resolved (RFC 3986, 5.2.4); the
// query stays as it is.
std::string WithoutDotSegments(const std::string& path) {
  const size_t q = path.find('?');
  const std::string in = path.substr(0, q);
  std::vector<std::string> kept;
  size_t at = 1;  // after the leading "/"
  bool folder = false;  // whether the result ends in "/"
  while (at <= in.size()) {
    size_t end = in.find('/', at);
    if (end == std::string::npos) end = in.size();
    const std::string segment = in.substr(at, end - at);
    const bool last = end == in.size();
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      folder = true;
    } else if (segment == ".") {
      folder = true;
    } else {
      kept.push_back(segment);
      folder = false;
    }
    if (last) break;
    at = end + 1;
  }
  std::string out;
  for (const std::string& segment : kept) out += "/" + segment;
  if (out.empty() || folder) out += "/";
  if (q != std::string::npos) out += path.substr(q);
  return out;
}

// The next request of a redirect: Location resolved against the current
// request. Absolute addresses ("//host/path" keeps the scheme) are parsed as
// URLs; other addresses are paths on the same server. False with the reason
// otherwise.
bool FollowLocation(const THttpRequest& from, const std::string& target, THttpRequest* to, std::string* why) {
  // A fragment stays with the client.
  const std::string location = target.substr(0, target.find('#'));
  std::string absolute;
  if (StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://")) {
    absolute = location;
  } else if (location.rfind("//", 0) == 0) {
    absolute = (from.Https ? "https:" : "http:") + location;
  } else {
    const size_t colon = location.find(':');
    if (colon != std::string::npos && location.find_first_of("/?#") > colon) {
      *why = "a redirect to \"" + location.substr(0, colon + 1) + "\" was refused: only http and https are followed";
      return false;
    }
    *to = from;
    if (location.empty() || location[0] == '/') {
      to->Path = location.empty() ? from.Path : location;
    } else {
      // Relative to the current path's folder (its query left out).
      std::string base = from.Path.substr(0, from.Path.find_first_of("?#"));
      base.resize(base.rfind('/') + 1);
      to->Path = base + location;
    }
    to->Path = WithoutDotSegments(to->Path);
    return true;
  }
  if (!ParseHttpUrl(absolute, to, why)) {
    *why = "a redirect was refused: " + *why;
    return false;
  }
  to->ProxyAddress = from.ProxyAddress;
  to->ProxyUser = from.ProxyUser;
  to->ProxyPassword = from.ProxyPassword;
  return true;
}

// Whether no_proxy (or NO_PROXY) names the request's host: "*", the host,
// or a domain of it with or without its leading dot, as libcurl reads it.
bool NoProxyFor(const THttpRequest& request) {
  const char* v = std::getenv("no_proxy");
  if (!v || !*v) v = std::getenv("NO_PROXY");
  const std::string noProxy = v ? v : "";
  std::string host = request.Host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = 0; at < noProxy.size();) {
    size_t end = noProxy.find(',', at);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = noProxy.substr(at, end - at);
    at = end + 1;
    const size_t first = entry.find_first_not_of(" \t");
    entry = first == std::string::npos ? "" : entry.substr(first, entry.find_last_not_of(" \t") + 1 - first);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry == "*") return true;
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

// The proxy of the environment for a request, as libcurl reads it:
// https_proxy (or HTTPS_PROXY) for https, http_proxy for http (its capital
// form is left out, as CGI programs get it from a request header), then
// all_proxy. Empty for a direct connection.
std::string EnvironmentProxy(const THttpRequest& request, std::string* user, std::string* password) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string proxy = request.Https ? env("https_proxy") : env("http_proxy");
  if (proxy.empty() && request.Https) proxy = env("HTTPS_PROXY");
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  if (proxy.empty()) return "";
  // WinInet takes "host:port"; the scheme, a path and credentials come off.
  if (const size_t scheme = proxy.find("://"); scheme != std::string::npos) proxy.erase(0, scheme + 3);
  proxy = proxy.substr(0, proxy.find('/'));
  if (const size_t at = proxy.rfind('@'); at != std::string::npos) {
    const std::string credentials = proxy.substr(0, at);
    proxy.erase(0, at + 1);
    const size_t colon = credentials.find(':');
    *user = credentials.substr(0, colon);
    *password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
  }
  return proxy;
}

// The DER certificates of a PEM file; empty when it holds none.
std::vector<std::vector<uint8_t>> ReadPemCertificates(const TCrypt32* crypt, const std::string& path) {
  std::vector<std::vector<uint8_t>> out;
  std::ifstream f(path, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at + kBegin.size(), end - at - kBegin.size());
    DWORD n = 0;
    if (crypt->CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64, nullptr, &n,
                                    nullptr, nullptr) &&
        n > 0) {
      std::vector<uint8_t> der(n);
      if (crypt->CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64, der.data(),
                                      &n, nullptr, nullptr)) {
        der.resize(n);
        out.push_back(std::move(der));
      }
    }
    at = end + kEnd.size();
  }
  return out;
}

// Whether the server's chain, as the system built it, is trusted: with a
// test CA, when it ends in one of those certificates with nothing wrong but
// the untrusted root; otherwise, when nothing is wrong with it at all. WinInet
// checked it already, but it may reuse a kept connection (or remember a
// waived check for the server) across requests: the chain is checked anew on
// every request.
bool ChainTrusted(const TWinInet* api, const TCrypt32* crypt, HINTERNET request,
                  const std::vector<std::vector<uint8_t>>& trusted, std::string* why) {
  *why = "the server's certificate is not trusted (unknown certificate authority)";
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  DWORD size = sizeof chain;
  if (!api->InternetQueryOptionA(request, INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT, &chain, &size) || !chain) {
    // Systems without the option leave the check to WinInet's own.
    if (trusted.empty()) return true;
    *why = "the server's certificate chain is not available for checking";
    return false;
  }
  constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  const DWORD errors = chain->TrustStatus.dwErrorStatus & ~kRevocationUnknown;
  bool ok = false;
  if (trusted.empty()) {
    ok = errors == 0;
  } else if (chain->cChain >= 1 && chain->rgpChain[0]->cElement >= 1 && (errors & ~CERT_TRUST_IS_UNTRUSTED_ROOT) == 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    for (const std::vector<uint8_t>& der : trusted)
      if (der.size() == root->cbCertEncoded && std::equal(der.begin(), der.end(), root->pbCertEncoded)) ok = true;
  }
  crypt->CertFreeCertificateChain(chain);
  return ok;
}

std::string HostPort(const THttpRequest& r) {
  return std::string(r.Https ? "https://" : "http://") + r.Host + ":" + std::to_string(r.Port);
}

using TClock = std::chrono::steady_clock;

// Milliseconds left before the deadline, at least 1 (0 means no limit to
// WinInet); 0 when it has passed.
DWORD MsLeft(TClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

std::string FetchTimeoutText(const std::string& where, const THttpLimits& limits) {
  return "timeout: the fetch from " + where + " took longer than the limit of " +
         SecondsText(limits.TransferTimeoutMs) + " (KELVRA4IMAGE_URL_TIMEOUT)";
}

std::string LowSpeedText(const std::string& where, const THttpLimits& limits) {
  return "timeout: " + where + " sent less than " + std::to_string(limits.LowSpeedBytesPerSecond) +
         " bytes a second for " + SecondsText(limits.LowSpeedWindowMs) + " (KELVRA4IMAGE_URL_TIMEOUT)";
}

// A wait that ran out: the whole fetch's limit once the deadline has passed,
// else the low-speed window.
std::string TimeoutText(const std::string& where, const THttpLimits& limits, TClock::time_point deadline) {
  return MsLeft(deadline) == 0 ? FetchTimeoutText(where, limits) : LowSpeedText(where, limits);
}

// The fetch's remaining time, or the low-speed window when shorter, as the
// handle's send and receive time-outs, and the connection's limit within it.
// Gives the time-out set, 0 once the deadline has passed.
DWORD BoundByDeadline(const TWinInet* api, HINTERNET h, TClock::time_point deadline, const THttpLimits& limits) {
  DWORD ms = MsLeft(deadline);
  if (ms == 0) return 0;
  if (limits.LowSpeedWindowMs > 0) ms = static_cast<DWORD>(std::min<int64_t>(ms, limits.LowSpeedWindowMs));
  DWORD connectMs = static_cast<DWORD>(std::clamp<int64_t>(limits.ConnectTimeoutMs, 1, ms));
  api->InternetSetOptionA(h, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof connectMs);
  api->InternetSetOptionA(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
  api->InternetSetOptionA(h, INTERNET_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
  return ms;
}

// Whether a call that failed after started ran into its time-out of ms (the
// system's code for it varies: a WinInet time-out, a socket's, a broken
// connection).
bool RanOut(TClock::time_point started, DWORD ms) {
  return TClock::now() - started >= std::chrono::milliseconds(ms > 100 ? ms - 100 : 0);
}

// One request, from the connection to the status and, for a 2xx, the body.
// Sets *location for a redirect.
bool Exchange(const TWinInet* api, const TCrypt32* crypt, const std::vector<std::vector<uint8_t>>& trusted,
              HINTERNET session, const THttpRequest& request, const THttpLimits& limits, TClock::time_point deadline,
              THttpResponse* r, std::string* location) {
  const std::string where = HostPort(request);
  // Credentials here go to the server, not the proxy: none (the proxy's
  // are set on the request below).
  THandle connection(api, api->InternetConnectA(session, request.Host.c_str(), request.Port, nullptr, nullptr,
                                                INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) {
    r->Error = ErrorText(api, GetLastError(), where);
    return false;
  }
  // Reload from the server, write no cache, keep the connection; and none of
  // WinInet's own redirects, cookies, dialogs or automatic authentication.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI |
                INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_PRAGMA_NOCACHE;
  if (request.Https) flags |= INTERNET_FLAG_SECURE;
  THandle handle(api, api->HttpOpenRequestA(connection.get(), "GET", request.Path.c_str(), "HTTP/1.1", nullptr,
                                            nullptr, flags, 1));
  if (!handle) {
    r->Error = ErrorText(api, GetLastError(), where);
    return false;
  }
  HINTERNET h = handle.get();
  // One header a call: with REPLACE, WinInet takes a single header.
  for (const char* header : {"Cache-Control: no-cache", "Pragma: no-cache"})
    api->HttpAddRequestHeadersA(h, header, static_cast<DWORD>(-1L), HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
  if (!request.ProxyAddress.empty() && !request.ProxyUser.empty()) {
    api->InternetSetOptionA(h, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>(request.ProxyUser.c_str()),
                            static_cast<DWORD>(request.ProxyUser.size()));
    api->InternetSetOptionA(h, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>(request.ProxyPassword.c_str()),
                            static_cast<DWORD>(request.ProxyPassword.size()));
  }
  if (request.Https && !trusted.empty()) {
    DWORD security = 0, n = sizeof security;
    api->InternetQueryOptionA(h, INTERNET_OPTION_SECURITY_FLAGS, &security, &n);
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    api->InternetSetOptionA(h, INTERNET_OPTION_SECURITY_FLAGS, &security, sizeof security);
  }
  const DWORD sendMs = BoundByDeadline(api, h, deadline, limits);
  if (sendMs == 0) {
    r->Error = FetchTimeoutText(where, limits);
    return false;
  }
  const auto sent = TClock::now();
  const BOOL sentOk = api->HttpSendRequestA(h, nullptr, 0, nullptr, 0);
  const DWORD code = sentOk ? 0 : GetLastError();
  if (!sentOk) {
    r->Error = code == ERROR_INTERNET_TIMEOUT || RanOut(sent, sendMs) ? TimeoutText(where, limits, deadline)
                                                                      : ErrorText(api, code, where);
    return false;
  }
  if (request.Https && (!crypt || !ChainTrusted(api, crypt, h, trusted, &r->Error))) {
    if (!crypt) r->Error = "the system's certificate library (crypt32.dll) could not be loaded";
    r->Error += " at " + where;
    return false;
  }

  DWORD status = 0, n = sizeof status;
  if (!api->HttpQueryInfoA(h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &n, nullptr) || status < 100) {
    r->Error = "no HTTP status from " + where;
    return false;
  }
  r->Status = static_cast<long>(status);
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    char text[4096];
    DWORD len = sizeof text;
    if (!api->HttpQueryInfoA(h, HTTP_QUERY_LOCATION, text, &len, nullptr)) {
      r->Error = "the server at " + where + " answered with HTTP status " + std::to_string(status) +
                 " and no usable Location";
      return false;
    }
    location->assign(text, len);
    // The redirect's own body is left unread: the next hop has a session
    // of its own, and a wait for the rest of a body here is a wait that no
    // limit bounds well.
    return true;
  }
  if (status < 200 || status > 299) {
    r->Error = "the server answered with HTTP status " + std::to_string(status);
    return false;
  }

  // 204 and 205 have no body whatever the server sends after them.
  if (status == 204 || status == 205) {
    r->Ok = true;
    return true;
  }
  THttpBodySink body(limits.MaxBodyBytes);
  char lengthText[32];
  DWORD lengthSize = sizeof lengthText;
  if (api->HttpQueryInfoA(h, HTTP_QUERY_CONTENT_LENGTH, lengthText, &lengthSize, nullptr)) {
    const std::string digits(lengthText, lengthSize);
    if (digits.size() > 19 || (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                               !body.Expect(std::stoull(digits)))) {
      r->Error = HttpBodyLimitText(limits);
      return false;
    }
  }
  // Bytes counted over each low-speed window.
  const int64_t window = limits.LowSpeedWindowMs;
  auto windowStart = TClock::now();
  uint64_t windowBytes = 0;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    const DWORD waitMs = BoundByDeadline(api, h, deadline, limits);
    if (waitMs == 0) {
      r->Error = FetchTimeoutText(where, limits);
      return false;
    }
    // Waits for some bytes (at most the time-outs), then reads only those.
    const auto waiting = TClock::now();
    DWORD ready = 0, got = 0;
    if (!api->InternetQueryDataAvailable(h, &ready, 0, 0) ||
        (ready > 0 && !api->InternetReadFile(h, chunk.data(), std::min<DWORD>(ready, static_cast<DWORD>(chunk.size())), &got))) {
      const DWORD code = GetLastError();
      r->Error = code == ERROR_INTERNET_TIMEOUT || MsLeft(deadline) == 0 || RanOut(waiting, waitMs)
                     ? TimeoutText(where, limits, deadline)
                     : ErrorText(api, code, where);
      return false;
    }
    if (got == 0) break;
    try {
      if (!body.Append(chunk.data(), got)) {
        r->Error = HttpBodyLimitText(limits);
        return false;
      }
    } catch (const std::bad_alloc&) {
      r->Error = "out of memory for a response body of more than " + std::to_string(body.Size()) + " bytes";
      return false;
    }
    windowBytes += got;
    const auto now = TClock::now();
    if (window > 0 && now - windowStart >= std::chrono::milliseconds(window)) {
      if (windowBytes * 1000 < static_cast<uint64_t>(limits.LowSpeedBytesPerSecond) * static_cast<uint64_t>(window)) {
        r->Error = LowSpeedText(where, limits);
        return false;
      }
      windowStart = now;
      windowBytes = 0;
    }
  }
  try {
    r->Body = body.Take();
  } catch (const std::bad_alloc&) {
    r->Error = "out of memory for a response body of " + std::to_string(body.Size()) + " bytes";
    return false;
  }
  r->Ok = true;
  return true;
}

}  // namespace

THttpResponse HttpGet(const THttpRequest& request, const THttpLimits& limits) {
  THttpResponse r;
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max<int64_t>(limits.TransferTimeoutMs, 1));
  const TWinInet* api = WinInet();
  if (!api) {
    r.Error = "the system's internet library (wininet.dll) could not be loaded";
    return r;
  }
  std::vector<std::vector<uint8_t>> trusted;
  const TCrypt32* crypt = Crypt32();
  if (const std::string& ca = limits.CaFile; !ca.empty()) {
    if (crypt) trusted = ReadPemCertificates(crypt, ca);
    if (trusted.empty()) {
      r.Error = "no certificate could be read from the CA file " + ca;
      return r;
    }
  }
  THttpRequest current = request;
  for (int hop = 0;; ++hop) {
    // One session a hop: the proxy depends on the hop's scheme and host.
    // (no_proxy applies to the component's own proxy too, as in libcurl.)
    THttpRequest hopRequest = current;
    if (NoProxyFor(current))
      hopRequest.ProxyAddress.clear();
    else if (hopRequest.ProxyAddress.empty())
      hopRequest.ProxyAddress = EnvironmentProxy(current, &hopRequest.ProxyUser, &hopRequest.ProxyPassword);
    const bool proxy = !hopRequest.ProxyAddress.empty();
    THandle session(api, api->InternetOpenA("Mozilla/4.*", proxy ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_DIRECT,
                                            proxy ? hopRequest.ProxyAddress.c_str() : nullptr, nullptr, 0));
    r = THttpResponse();
    if (!session) {
      r.Error = ErrorText(api, GetLastError(), "the internet library's session");
      break;
    }
    std::string location;
    const bool exchanged = Exchange(api, crypt, trusted, session.get(), hopRequest, limits, deadline, &r, &location);
    // Credentials from the environment are as secret as the caller's.
    r.Error = RedactSecret(r.Error, hopRequest.ProxyPassword);
    if (!exchanged || r.Ok) break;
    if (hop == limits.MaxRedirects) {
      r.Error = "more than ";
      r.Error += std::to_string(limits.MaxRedirects);
      r.Error += " redirects";
      break;
    }
    THttpRequest next;
    if (!FollowLocation(current, location, &next, &r.Error)) break;
    if (current.Https && !next.Https) {
      r.Error = "a redirect from https to http (a downgrade) was refused";
      break;
    }
    current = next;
  }
  if (!r.Ok) FinishFailedResponse(r, request);
  return r;
}

}  // namespace k4i
