// LoadUrl against the tests' own server on 127.0.0.1 (tests/io/
// http_test_server.py): http and https with certificates made here and
// trusted through the test-only CA setting, bodies in chunks and odd-sized
// reads, statuses, redirects, limits and time limits. Every wait is bounded
// and the server stops by itself.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "io/url_loader.h"
#include "kelvra4image.h"
#include "platform/http_client.h"
#include "platform/last_error.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "../support/test_support.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace k4i {
namespace {

namespace fs = std::filesystem;
using testsupport::TTempDir;

// The URL reaches exactly the host it names, or fails: nothing here is
// looked up (every name is local in any case).
TEST(ParseHttpUrl, HostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://localhost:8080/a/b.png", true, false, "localhost", 8080, "/a/b.png"},
      {"HTTP://LocalHost/", true, false, "LocalHost", 80, "/"},
      {"https://localhost/p?q=1#part", true, true, "localhost", 443, "/p?q=1"},
      {"https://127.0.0.1:8443/", true, true, "127.0.0.1", 8443, "/"},
      {"http://127.0.0.1:8765", true, false, "127.0.0.1", 8765, "/"},  // no path
      {"http://127.0.0.1?q", true, false, "127.0.0.1", 80, "/?q"},
      {"http://[::1]:8766/x", true, false, "[::1]", 8766, "/x"},
      {"http://[::1]/x", true, false, "[::1]", 80, "/x"},
      {"http://127.0.0.1/my pic.png", true, false, "127.0.0.1", 80, "/my%20pic.png"},
      // User information is never sent, and never mistaken for the host.
      {"http://localhost:pw@127.0.0.1:18080/x", false, false, "", 0, ""},
      {"http://localhost@127.0.0.1/x", false, false, "", 0, ""},
      {"http://@127.0.0.1/x", false, false, "", 0, ""},
      {"http://localhost;x@127.0.0.1/x", false, false, "", 0, ""},
      // A port that is not a number from 1 to 65535.
      {"http://127.0.0.1:18080x/x", false, false, "", 0, ""},
      {"http://localhost:abc/x", false, false, "", 0, ""},
      {"http://127.0.0.1:0/x", false, false, "", 0, ""},
      {"http://127.0.0.1:65536/x", false, false, "", 0, ""},
      {"http://[::1]:x/", false, false, "", 0, ""},
      // No host, or a malformed one.
      {"http://:80/x", false, false, "", 0, ""},
      {"http:///x", false, false, "", 0, ""},
      {"http://", false, false, "", 0, ""},
      {"http://[::1/x", false, false, "", 0, ""},
      {"http://127.0.0.1\\x/", false, false, "", 0, ""},
      {"http://127.0.0.1/\r\nHost: localhost", false, false, "", 0, ""},
      {"ftp://127.0.0.1/x", false, false, "", 0, ""},
      {"file:///etc/hostname", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    THttpRequest r;
    std::string why;
    ASSERT_EQ(ParseHttpUrl(c.url, &r, &why), c.ok) << c.url << ": " << why << " " << r.Host << ":" << r.Port;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(r.Https, c.https) << c.url;
    EXPECT_EQ(r.Host, c.host) << c.url;
    EXPECT_EQ(r.Port, c.port) << c.url;
    EXPECT_EQ(r.Path, c.path) << c.url;
  }
  // The reasons users need to see; the password is not repeated.
  THttpRequest r;
  std::string why;
  ASSERT_FALSE(ParseHttpUrl("http://localhost:pw-s3cret@127.0.0.1:18080/x", &r, &why));
  EXPECT_NE(why.find("user information"), std::string::npos) << why;
  EXPECT_EQ(why.find("pw-s3cret"), std::string::npos) << why;
  ASSERT_FALSE(ParseHttpUrl("http://127.0.0.1:18080x/x", &r, &why));
  EXPECT_NE(why.find("port"), std::string::npos) << why;
  EXPECT_TRUE(IsUrlSource("HtTpS://x/"));
  EXPECT_FALSE(IsUrlSource("httpx://x/"));
  EXPECT_FALSE(IsUrlSource("/tmp/http://x"));
}

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int ClosedPort() {
#if defined(_WIN32)
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return 1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  int n = sizeof(sockaddr_in);
#else
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  socklen_t n = sizeof(sockaddr_in);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
#if defined(_WIN32)
  ::closesocket(s);
#else
  ::close(s);
#endif
  return ntohs(a.sin_port);
}

#if defined(_WIN32)
// Under Wine the server and openssl are the Linux programs, started through
// Wine's support for Unix executables: their handles can be neither waited
// for nor signalled, so each run ends in a file it writes or removes.
// Empty when not under Wine.
std::string UnixPath(const std::string& windowsPath) {
  using TToUnix = char*(CDECL*)(LPCWSTR);
  static const auto toUnix = reinterpret_cast<TToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return "";
  const std::wstring wide(windowsPath.begin(), windowsPath.end());
  char* unix = toUnix(wide.c_str());
  std::string out = unix ? unix : "";
  if (unix) HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

std::string UnixPathToWindows(const std::string& unixPath) {
  using TToDos = WCHAR*(CDECL*)(LPCSTR);
  static const auto toDos = reinterpret_cast<TToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (!toDos) return "";
  WCHAR* dos = toDos(unixPath.c_str());
  std::string out;
  for (const WCHAR* c = dos; c && *c; ++c) out += static_cast<char>(*c);
  if (dos) HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

bool StartUnixProgram(std::string commandLine) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return true;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A POSIX shell command line run to its end (at most 20 s); true when it
// succeeded.
bool RunShell(const std::string& dir, const std::string& cmd) {
  const std::string done = dir + "/shell.done";
  DeleteFileA(done.c_str());
  if (!StartUnixProgram("/bin/sh -c \"" + cmd + " && touch '" + UnixPath(done) + "'\"")) return false;
  for (int i = 0; i < 2000 && !Exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Exists(done);
}

bool HaveServerTools() {
  return !UnixPath("C:\\").empty() && Exists(UnixPathToWindows("/usr/bin/python3")) &&
         Exists(UnixPathToWindows("/usr/bin/openssl"));
}
#else
bool RunShell(const std::string&, const std::string& cmd) {
  int st = -1;
  testsupport::RunOutput(cmd, &st);
  return st == 0;
}

bool HaveServerTools() { return testsupport::HaveTool("python3") && testsupport::HaveTool("openssl"); }
#endif

// One server process of ours, started as script ARGS... with PORT_FILE and
// LOG_FILE in place of "{port}" and "{log}"; stopped when the tests end (by
// its id, and by removing its port file, which it watches), and by itself
// after its lifetime in any case.
class TServer {
 public:
  TServer(const std::string& scriptName, const std::string& dir, std::vector<std::string> args) {
    portFile_ = dir + "/port";
    log_ = dir + "/log";
    for (std::string& a : args) {
      if (a == "{port}") a = portFile_;
      if (a == "{log}") a = log_;
    }
    const std::string script = std::string(K4I_SOURCE_DIR) + "/tests/io/" + scriptName;
#if defined(_WIN32)
    std::string line = "/usr/bin/python3 \"" + UnixPath(script) + "\"";
    for (const std::string& a : args) line += " \"" + (a.rfind("--", 0) == 0 ? a : UnixPath(a)) + "\"";
    const bool started = StartUnixProgram(line);
#else
    args.insert(args.begin(), {"python3", script});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const bool started = pid_ > 0;
#endif
    // At most 10 s for the server to listen.
    for (int i = 0; i < 1000 && started && port_ == 0; ++i) {
      std::ifstream f(portFile_);
      if (!(f >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#if !defined(_WIN32)
      // A server that could not listen (no IPv6 loopback) has ended.
      if (port_ == 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
#endif
    }
  }
  // The HTTP(S) test server on root, on 127.0.0.1 (or ::1).
  static TServer* Http(const std::string& root, const std::string& dir, const std::string& cert,
                       const std::string& key, bool ipv6 = false) {
    std::vector<std::string> args;
    if (ipv6) args.push_back("--ipv6");
    args.insert(args.end(), {root, "{port}", "{log}"});
    if (!cert.empty()) args.insert(args.end(), {cert, key});
    return new TServer("http_test_server.py", dir, args);
  }
  ~TServer() {
    std::error_code ec;
    fs::remove(portFile_, ec);
#if !defined(_WIN32)
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
#endif
  }
  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
#if !defined(_WIN32)
  pid_t pid_ = -1;
#endif
  int port_ = 0;
  std::string portFile_, log_;
};

// Sets, or for null removes, a variable of this process's environment.
void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

// The variables that steer a fetch; the tests start without them and the
// process gets them back afterwards.
constexpr const char* kFetchVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy",   "NO_PROXY",    "CURL_CA_BUNDLE", "SSL_CERT_FILE"};

class UrlLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : kFetchVariables) {
      const char* v = std::getenv(name);
      savedEnv_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      SetEnv(name, nullptr);
    }
    if (!HaveServerTools()) return;
    dir_ = new TTempDir();
    const std::string d = dir_->Path();
    fs::create_directories(d + "/root");
    for (const char* s : {"/plain", "/tls", "/other", "/ipv6", "/proxy"}) fs::create_directories(d + s);
    // The picture: a PNG, served under a .jpg name.
    {
      DOdereVaRO io;
      TIEBitmap& b = *io.IEBitmap();
      b.AllocImage(23, 17, ie24Rgb);
      for (int32_t y = 0; y < 17; ++y)
        for (int32_t x = 0; x < 23; ++x) {
          uint8_t* p = b.GetRow(y) + x * 3;
          p[0] = uint8_t(x * 11), p[1] = uint8_t(y * 15), p[2] = uint8_t(x ^ y);
        }
      io.SaveFile(d + "/root/pic.jpg.png");
      fs::rename(d + "/root/pic.jpg.png", d + "/root/pic.jpg");
    }
    // Certificates made now: one for 127.0.0.1, one for another host; the
    // test CA file trusts both, so only the host name refutes the second.
    auto cert = [&d](const std::string& name, const std::string& subject, const std::string& san) {
#if defined(_WIN32)
      const std::string u = UnixPath(d);
#else
      const std::string& u = d;
#endif
      // RSA keys: Wine finds the self-signature of about one P-256
      // certificate in ten invalid.
      return RunShell(d, "openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                         "-keyout '" + u + "/" + name + ".key' -out '" + u + "/" + name + ".pem' -subj '/CN=" +
                             subject + "' -addext 'subjectAltName=" + san + "' >/dev/null 2>&1");
    };
    // The address also as a DNS name: Wine's host name check reads only the
    // DNS names of subjectAltName.
    if (!cert("local", "127.0.0.1", "IP:127.0.0.1,DNS:127.0.0.1") || !cert("other", "other.invalid", "DNS:other.invalid")) return;
    {
      std::ofstream ca(d + "/ca.pem");
      for (const char* n : {"/local.pem", "/other.pem"}) {
        std::ifstream f(d + n);
        ca << f.rdbuf();
      }
    }
    plain_ = TServer::Http(d + "/root", d + "/plain", "", "");
    tls_ = TServer::Http(d + "/root", d + "/tls", d + "/local.pem", d + "/local.key");
    other_ = TServer::Http(d + "/root", d + "/other", d + "/other.pem", d + "/other.key");
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete other_;
    delete dir_;
    plain_ = tls_ = other_ = nullptr;
    dir_ = nullptr;
    for (const auto& [name, value] : savedEnv_) SetEnv(name.c_str(), value ? value->c_str() : nullptr);
    savedEnv_.clear();
  }
  void SetUp() override {
    if (!plain_ || !plain_->Port() || !tls_->Port() || !other_->Port()) GTEST_SKIP() << "no python3, openssl or server";
    SetHttpTestCaFile(dir_->Path() + "/ca.pem");
    ClearLastErrorText();
  }
  void TearDown() override {
    SetHttpTestCaFile("");
    SetHttpMaxBodyBytes(uint64_t{2} << 30);
    SetHttpConnectTimeoutMs(30'000);
    SetHttpTransferTimeoutMs(300'000);
    SetHttpLowSpeedWindowMs(30'000);
    for (const char* name : kFetchVariables) SetEnv(name, nullptr);
    ClearLastErrorText();
  }
  static std::string Http(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain_->Port()) + path;
  }
  static std::string Https(const std::string& path, const TServer* s = nullptr) {
    return "https://127.0.0.1:" + std::to_string((s ? s : tls_)->Port()) + path;
  }
  // Loads the URL; true when the picture arrived whole.
  static bool LoadsPicture(const std::string& url, DOdereVaRO& io) {
    io.LoadUrl(url);
    if (io.Aborting) return false;
    EXPECT_EQ(io.Params().FileType, file_type::Png) << url;
    EXPECT_TRUE(io.Params().FileName.empty()) << url;
    TIEBitmap& b = *io.IEBitmap();
    if (b.Width() != 23 || b.Height() != 17) return false;
    const uint8_t* last = b.GetRow(16) + 22 * 3;
    return last[0] == uint8_t(22 * 11) && last[1] == uint8_t(16 * 15) && last[2] == uint8_t(22 ^ 16);
  }
  // Loads the URL and expects it to fail with a message holding each text.
  static void ExpectFailure(const std::string& url, std::initializer_list<std::string> texts,
                            const std::string& proxy = "") {
    DOdereVaRO io;
    io.ProxyAddress = proxy;
    ClearLastErrorText();
    io.LoadUrl(url);
    EXPECT_TRUE(io.Aborting) << url;
    for (const std::string& t : texts) EXPECT_NE(LastErrorText().find(t), std::string::npos) << url << ": " << LastErrorText();
  }
  static TTempDir* dir_;
  static TServer *plain_, *tls_, *other_;
  static std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};
std::vector<std::pair<std::string, std::optional<std::string>>> UrlLoading::savedEnv_;
TTempDir* UrlLoading::dir_ = nullptr;
TServer* UrlLoading::plain_ = nullptr;
TServer* UrlLoading::tls_ = nullptr;
TServer* UrlLoading::other_ = nullptr;

TEST_F(UrlLoading, PngBodyUnderAJpgUrlLoadsByContent) {
  DOdereVaRO io;
  io.Params().FileName = "before";
  int finished = 0;
  io.OnFinishWork = [&finished](void*) { ++finished; };
  EXPECT_TRUE(LoadsPicture(Http("/file/pic.jpg"), io)) << LastErrorText();
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(LastErrorText().empty()) << LastErrorText();
  // One GET over HTTP/1.1 that asks for a fresh copy.
  EXPECT_NE(plain_->Log().find("GET /file/pic.jpg HTTP/1.1|no-cache|no-cache|Mozilla/4.*\n"), std::string::npos)
      << plain_->Log();

  // Through LoadFile and the export.
  DOdereVaRO byName;
  byName.LoadFile(Http("/file/pic.jpg"));
  EXPECT_FALSE(byName.Aborting) << LastErrorText();
  TTempDir out;
  int32_t ok = 0;
  const std::string dst = out.File("out.bmp");
  EXPECT_EQ(ConvertFilesWithImageIE(Http("/file/pic.jpg").c_str(), dst.c_str(), nullptr, &ok), K4I_STATUS_OK);
  EXPECT_EQ(ok, -1) << Kelvra4ImageLastError();
  EXPECT_STREQ(Kelvra4ImageLastError(), "");
  EXPECT_TRUE(fs::exists(dst));
  K4IImageInfo info;
  ASSERT_EQ(Kelvra4ImageReadInfo(Http("/file/pic.jpg").c_str(), &info), 1) << Kelvra4ImageLastError();
  EXPECT_EQ(info.FileType, file_type::Png);
  EXPECT_EQ(info.Width, 23);
}

TEST_F(UrlLoading, ChunkedBodiesAndReadsOfOddSizes) {
  for (const char* path : {"/chunked/pic.jpg", "/drip/pic.jpg"}) {
    DOdereVaRO io;
    EXPECT_TRUE(LoadsPicture(Http(path), io)) << path << ": " << LastErrorText();
  }
}

TEST_F(UrlLoading, StatusesOtherThan2xxFailWithTheStatus) {
  for (int code : {404, 500, 204}) {
    DOdereVaRO io;
    ClearLastErrorText();
    // The body is the picture: it must not be loaded from an error page.
    io.LoadUrl(Http("/status/" + std::to_string(code) + "/pic.jpg"));
    if (code == 204) {
      // 2xx with no body: nothing to detect.
      EXPECT_TRUE(io.Aborting);
      continue;
    }
    EXPECT_TRUE(io.Aborting) << code;
    EXPECT_NE(LastErrorText().find("HTTP status " + std::to_string(code)), std::string::npos) << LastErrorText();
    EXPECT_EQ(io.IEBitmap()->Width(), 0) << code;
  }
}

TEST_F(UrlLoading, RedirectsOnlyToHttpAndHttpsAtMostFiveTimes) {
  DOdereVaRO io;
  EXPECT_TRUE(LoadsPicture(Http("/redirect/5/pic.jpg"), io)) << LastErrorText();
  EXPECT_TRUE(LoadsPicture(Http("/redirect-relative/pic.jpg"), io)) << LastErrorText();
  EXPECT_TRUE(LoadsPicture(Http("/redirect-to?" + Http("/file/pic.jpg")), io)) << LastErrorText();
  EXPECT_TRUE(LoadsPicture(Http("/redirect-to?" + Https("/file/pic.jpg")), io)) << LastErrorText();
  struct Case {
    std::string path;
    const char* what;
  } refused[] = {
      {"/redirect/6/pic.jpg", "six redirects"},
      {"/redirect-forever/0", "a redirect loop"},
      {"/redirect-to?file:///etc/hostname", "a redirect to file:"},
      {"/redirect-to?ftp://127.0.0.1/x", "a redirect to ftp:"},
  };
  for (const Case& c : refused) {
    ClearLastErrorText();
    io.LoadUrl(Http(c.path));
    EXPECT_TRUE(io.Aborting) << c.what;
    EXPECT_FALSE(LastErrorText().empty()) << c.what;
  }
}

TEST_F(UrlLoading, BodiesOverTheLimitFail) {
  SetHttpMaxBodyBytes(200'000);
  for (const char* path : {"/big/1000000", "/big-chunked/1000000"}) {
    DOdereVaRO io;
    ClearLastErrorText();
    io.LoadUrl(Http(path));
    EXPECT_TRUE(io.Aborting) << path;
    EXPECT_NE(LastErrorText().find("exceeds the limit of 200000 bytes"), std::string::npos) << LastErrorText();
  }
  DOdereVaRO io;
  EXPECT_TRUE(LoadsPicture(Http("/file/pic.jpg"), io)) << "a small body still loads";
}

// A socket on 127.0.0.1 that listens but never accepts: the system
// completes the TCP handshake, and then nothing more ever comes.
class TDeafListener {
 public:
  TDeafListener() {
    ClosedPort();  // starts the socket library on Windows
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#if defined(_WIN32)
    int n = sizeof a;
#else
    socklen_t n = sizeof a;
#endif
    if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s_, 8) == 0 &&
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TDeafListener() {
#if defined(_WIN32)
    ::closesocket(s_);
#else
    ::close(s_);
#endif
  }
  int Port() const { return port_; }

 private:
#if defined(_WIN32)
  SOCKET s_;
#else
  int s_;
#endif
  int port_ = 0;
};

// Each time limit ends its kind of slow server within about its own time,
// and says which limit it was.
TEST_F(UrlLoading, SlowServersRunIntoTheirTimeLimits) {
  using std::chrono::steady_clock;
  SetHttpLowSpeedWindowMs(1000);
  // Bytes that come too slowly, a few bytes and then silence, no headers.
  for (const char* path : {"/trickle", "/stall", "/silent"}) {
    const auto start = steady_clock::now();
    ExpectFailure(Http(path), {"timeout", "less than 1024 bytes a second for 1 s"});
    EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(3500)) << path;
  }
  // The whole fetch's limit, with a window longer than it.
  SetHttpLowSpeedWindowMs(30'000);
  SetHttpTransferTimeoutMs(700);
  const auto start = steady_clock::now();
  ExpectFailure(Http("/stall"), {"timeout", "longer than the limit of 0.7 s"});
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
}

// A connection that is never made whole: https to a socket that never
// answers the handshake.
TEST_F(UrlLoading, AConnectionNeverMadeWholeRunsIntoItsLimit) {
#if defined(_WIN32)
  // Wine's WinInet waits for the TLS handshake without any time-out (and
  // closing the handle does not end the wait).
  if (!UnixPath("C:\\").empty()) GTEST_SKIP() << "Wine bounds no TLS handshake";
#endif
  SetHttpConnectTimeoutMs(700);
  SetHttpLowSpeedWindowMs(1000);
  TDeafListener deaf;
  ASSERT_NE(deaf.Port(), 0);
  const auto start = std::chrono::steady_clock::now();
#if defined(_WIN32)
  // WinInet's connection limit covers the TCP connection only.
  ExpectFailure("https://127.0.0.1:" + std::to_string(deaf.Port()) + "/pic.jpg", {"timeout"});
#else
  ExpectFailure("https://127.0.0.1:" + std::to_string(deaf.Port()) + "/pic.jpg", {"timeout", "no connection", "within 0.7 s"});
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

#if !defined(_WIN32)
// KELVRA4IMAGE_URL_TIMEOUT, read once by a process: a second's limit ends a
// server that never answers within about a second.
TEST_F(UrlLoading, TheTimeoutVariableSetsTheLimits) {
  const std::string bin = std::string(K4I_BINARY_DIR) + "/kelvra4image";
  if (!fs::exists(bin)) GTEST_SKIP() << "no command-line tool";
  TTempDir out;
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  testsupport::RunOutput("KELVRA4IMAGE_URL_TIMEOUT=1 '" + bin + "' " + Http("/silent") + " '" + out.File("o.bmp") +
                             "' 2>'" + out.File("err") + "'",
                         &status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(status, 0);
  std::ifstream f(out.File("err"));
  const std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(err.find("timeout"), std::string::npos) << err;
  EXPECT_NE(err.find("KELVRA4IMAGE_URL_TIMEOUT"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(out.File("o.bmp")));
}
#endif

// The body's cap follows the pixel limit: an endless body, or a declared
// length, ends at what the largest image (8 bytes a pixel) and 16 MiB of
// headers could take.
TEST_F(UrlLoading, BodiesEndAtTheCapThatThePixelLimitSets) {
  const uint64_t pixels = MaxPixels();
  SetMaxPixels(1000);
  const std::string cap = std::to_string(1000 * 8 + (16 << 20));
  EXPECT_EQ(HttpMaxBodyBytes(), 1000u * 8 + (16u << 20));
  ExpectFailure(Http("/endless"), {"exceeds the limit of " + cap + " bytes", "KELVRA4IMAGE_MAX_PIXELS"});
  ExpectFailure(Http("/big/" + std::to_string(20 << 20)), {"exceeds the limit of " + cap + " bytes"});
  DOdereVaRO io;
  EXPECT_TRUE(LoadsPicture(Http("/file/pic.jpg"), io)) << LastErrorText();
  SetMaxPixels(pixels);
}

// A redirect never takes an https fetch to http, nor to an address with
// user information.
TEST_F(UrlLoading, RedirectsThatDowngradeOrCarryCredentialsAreRefused) {
  ExpectFailure(Https("/redirect-to?" + Http("/file/pic.jpg?downgraded")), {"https to http"});
  const std::string withUser = "http://localhost:pw@127.0.0.1:" + std::to_string(plain_->Port()) + "/file/pic.jpg?user";
  ExpectFailure(Http("/redirect-to?" + withUser), {"user information"});
  EXPECT_EQ(plain_->Log().find("downgraded"), std::string::npos) << plain_->Log();
  EXPECT_EQ(plain_->Log().find("GET /file/pic.jpg?user"), std::string::npos) << plain_->Log();
  // https to https stays allowed.
  DOdereVaRO io;
  EXPECT_TRUE(LoadsPicture(Https("/redirect-to?" + Https("/file/pic.jpg")), io)) << LastErrorText();
}

// The URL reaches exactly the host it names: user information and a port
// that is not a number end the load before any request.
TEST_F(UrlLoading, UrlsThatNameNoPlainHostReachNoServer) {
  const std::string port = std::to_string(plain_->Port());
  ExpectFailure("http://localhost:x@127.0.0.1:" + port + "/file/pic.jpg?bare1", {"user information"});
  ExpectFailure("http://127.0.0.1@127.0.0.1:" + port + "/file/pic.jpg?bare2", {"user information"});
  ExpectFailure("http://127.0.0.1:" + port + "x/file/pic.jpg?bare3", {"port"});
  EXPECT_EQ(plain_->Log().find("?bare"), std::string::npos) << plain_->Log();
  // No path asks for "/".
  ExpectFailure("http://127.0.0.1:" + port, {"HTTP status 404"});
  EXPECT_NE(plain_->Log().find("GET / HTTP/1.1|"), std::string::npos) << plain_->Log();
}

TEST_F(UrlLoading, Ipv6Literals) {
  std::unique_ptr<TServer> six(TServer::Http(dir_->Path() + "/root", dir_->Path() + "/ipv6", "", "", true));
  if (!six->Port()) GTEST_SKIP() << "no IPv6 loopback";
  DOdereVaRO io;
  EXPECT_TRUE(LoadsPicture("http://[::1]:" + std::to_string(six->Port()) + "/file/pic.jpg", io)) << LastErrorText();
}

// Without a proxy of the component's own, the usual variables decide:
// http_proxy and https_proxy name the proxy, no_proxy the hosts reached
// directly.
TEST_F(UrlLoading, ProxyVariablesAreHonoured) {
  const std::string d = dir_->Path();
  TServer proxy("http_test_proxy.py", d + "/proxy", {"{port}", "{log}"});
  // Servers of this test alone: a connection kept from an earlier test
  // must not stand in for the proxy's (Wine's WinInet reuses one).
  fs::create_directories(d + "/proxy-plain");
  fs::create_directories(d + "/proxy-tls");
  std::unique_ptr<TServer> plain(TServer::Http(d + "/root", d + "/proxy-plain", "", ""));
  std::unique_ptr<TServer> tls(TServer::Http(d + "/root", d + "/proxy-tls", d + "/local.pem", d + "/local.key"));
  ASSERT_NE(proxy.Port(), 0);
  ASSERT_NE(plain->Port(), 0);
  ASSERT_NE(tls->Port(), 0);
  const std::string http = "http://127.0.0.1:" + std::to_string(plain->Port());
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.Port());
  SetEnv("http_proxy", address.c_str());
  SetEnv("https_proxy", address.c_str());
  DOdereVaRO io;
  EXPECT_TRUE(LoadsPicture(http + "/file/pic.jpg?proxied", io)) << LastErrorText();
  EXPECT_TRUE(LoadsPicture(Https("/file/pic.jpg?tunnelled", tls.get()), io)) << LastErrorText();
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("GET " + http + "/file/pic.jpg?proxied"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls->Port())), std::string::npos) << log;
  EXPECT_NE(plain->Log().find("GET /file/pic.jpg?proxied"), std::string::npos);
  SetEnv("no_proxy", "127.0.0.1");
  EXPECT_TRUE(LoadsPicture(http + "/file/pic.jpg?direct", io)) << LastErrorText();
  EXPECT_EQ(proxy.Log().find("direct"), std::string::npos) << proxy.Log();
  // The component's own proxy comes first (here one that is not there).
  SetEnv("no_proxy", nullptr);
  ExpectFailure(http + "/file/pic.jpg?own", {"cannot"}, "127.0.0.1:" + std::to_string(ClosedPort()));
  EXPECT_EQ(proxy.Log().find("own"), std::string::npos) << proxy.Log();
}

// The certificate bundle that CURL_CA_BUNDLE or SSL_CERT_FILE names is
// trusted in place of the system's store.
TEST_F(UrlLoading, CaBundleVariablesAreHonoured) {
  SetHttpTestCaFile("");
  const std::string ca = dir_->Path() + "/ca.pem";
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SetEnv(name, ca.c_str());
    DOdereVaRO io;
    EXPECT_TRUE(LoadsPicture(Https("/file/pic.jpg"), io)) << name << ": " << LastErrorText();
    SetEnv(name, nullptr);
  }
  ExpectFailure(Https("/file/pic.jpg"), {"certificate"});
}

TEST_F(UrlLoading, HttpsVerifiesTheCertificateAndTheHostName) {
  DOdereVaRO io;
  EXPECT_TRUE(LoadsPicture(Https("/file/pic.jpg"), io)) << LastErrorText();
  EXPECT_TRUE(LoadsPicture(Https("/chunked/pic.jpg"), io)) << LastErrorText();
  // A certificate for another host, though its issuer is trusted.
  ClearLastErrorText();
  io.LoadUrl(Https("/file/pic.jpg", other_));
  EXPECT_TRUE(io.Aborting);
  EXPECT_NE(LastErrorText().find("host name"), std::string::npos) << LastErrorText();
  // The system's store does not know the test certificate.
  SetHttpTestCaFile("");
  ClearLastErrorText();
  io.LoadUrl(Https("/file/pic.jpg"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_NE(LastErrorText().find("certificate"), std::string::npos) << LastErrorText();
}

TEST_F(UrlLoading, FetchNothingCasesAbortWithAReason) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/pic.jpg";
  for (const std::string& url : {std::string("http://127.0.0.1"), closed, std::string("http://127.0.0.1:0/x")}) {
    DOdereVaRO io;
    int finished = 0;
    io.OnFinishWork = [&finished](void*) { ++finished; };
    ClearLastErrorText();
    io.LoadUrl(url);
    EXPECT_TRUE(io.Aborting) << url;
    EXPECT_EQ(finished, 1) << url;
    EXPECT_NE(LastErrorText().find("cannot load the URL"), std::string::npos) << url << ": " << LastErrorText();
  }
  // Another scheme reaching LoadUrl directly.
  DOdereVaRO io;
  io.LoadUrl("ftp://127.0.0.1/x.png");
  EXPECT_TRUE(io.Aborting);
}

TEST_F(UrlLoading, ProxyPasswordsNeverAppearInMessages) {
  const std::string port = std::to_string(ClosedPort());
  for (const std::string& address : {"127.0.0.1:" + port, "http://someone:pw-s3cret@127.0.0.1:" + port}) {
    DOdereVaRO io;
    io.ProxyAddress = address;
    io.ProxyUser = "someone";
    io.ProxyPassword = "pw-s3cret";
    ClearLastErrorText();
    io.LoadUrl(Http("/file/pic.jpg"));
    EXPECT_TRUE(io.Aborting) << address;
    EXPECT_FALSE(LastErrorText().empty());
    EXPECT_EQ(LastErrorText().find("pw-s3cret"), std::string::npos) << LastErrorText();
  }
}

TEST_F(UrlLoading, ConcurrentLoadsOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&good, i] {
      DOdereVaRO io;
      if (LoadsPicture(i % 2 ? Https("/file/pic.jpg") : Http("/chunked/pic.jpg"), io)) ++good;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace k4i
