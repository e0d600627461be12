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
#include <thread>

#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "io/url_loader.h"
#include "kelvra4image.h"
#include "platform/http_client.h"
#include "platform/last_error.h"
#include "platform/stream.h"
#include "../support/test_support.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace k4i {
namespace {

namespace fs = std::filesystem;
using testsupport::TTempDir;

TEST(ParseHttpUrl, HostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://example.test:8080/a/b.png", true, false, "example.test", 8080, "/a/b.png"},
      {"http://example.test:abc/x", true, false, "example.test", 80, "/x"},  // not a number: 80
      {"HTTP://Example.test/", true, false, "Example.test", 80, "/"},
      {"https://example.test/p?q=1", true, true, "example.test", 443, "/p?q=1"},
      {"https://example.test:8443/", true, true, "example.test", 8443, "/"},
      {"http://example.test", false, false, "", 0, ""},  // no "/" after the host
      {"http://:80/x", false, false, "", 0, ""},
      {"http:///x", false, false, "", 0, ""},
      {"http://example.test:0/x", false, false, "", 0, ""},
      {"http://example.test:65536/x", false, false, "", 0, ""},
      {"ftp://example.test/x", false, false, "", 0, ""},
      {"file:///etc/hostname", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    THttpRequest r;
    std::string why;
    ASSERT_EQ(ParseHttpUrl(c.url, &r, &why), c.ok) << c.url << ": " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(r.Https, c.https) << c.url;
    EXPECT_EQ(r.Host, c.host) << c.url;
    EXPECT_EQ(r.Port, c.port) << c.url;
    EXPECT_EQ(r.Path, c.path) << c.url;
  }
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

// One server process of ours; stopped when the tests end (by its id, and by
// removing its port file, which it watches), and by itself after its
// lifetime in any case.
class TServer {
 public:
  TServer(const std::string& root, const std::string& dir, const std::string& cert, const std::string& key) {
    portFile_ = dir + "/port";
    log_ = dir + "/log";
    const std::string script = std::string(K4I_SOURCE_DIR) + "/tests/io/http_test_server.py";
#if defined(_WIN32)
    std::string line = "/usr/bin/python3 \"" + UnixPath(script) + "\"";
    for (const std::string& a : {root, portFile_, log_, cert, key})
      if (!a.empty()) line += " \"" + UnixPath(a) + "\"";
    const bool started = StartUnixProgram(line);
#else
    std::vector<std::string> args = {"python3", script, root, portFile_, log_};
    if (!cert.empty()) args.insert(args.end(), {cert, key});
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
    }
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

class UrlLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveServerTools()) return;
    dir_ = new TTempDir();
    const std::string d = dir_->Path();
    fs::create_directories(d + "/root");
    for (const char* s : {"/plain", "/tls", "/other"}) fs::create_directories(d + s);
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
    plain_ = new TServer(d + "/root", d + "/plain", "", "");
    tls_ = new TServer(d + "/root", d + "/tls", d + "/local.pem", d + "/local.key");
    other_ = new TServer(d + "/root", d + "/other", d + "/other.pem", d + "/other.key");
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete other_;
    delete dir_;
    plain_ = tls_ = other_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!plain_ || !plain_->Port() || !tls_->Port() || !other_->Port()) GTEST_SKIP() << "no python3, openssl or server";
    SetHttpTestCaFile(dir_->Path() + "/ca.pem");
    ClearLastErrorText();
  }
  void TearDown() override {
    SetHttpTestCaFile("");
    SetHttpMaxBodyBytes(uint64_t{2} << 30);
    SetHttpTransferTimeoutMs(300'000);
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
  static TTempDir* dir_;
  static TServer *plain_, *tls_, *other_;
};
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

TEST_F(UrlLoading, AStalledServerRunsIntoTheTimeLimit) {
  SetHttpTransferTimeoutMs(700);
  DOdereVaRO io;
  const auto start = std::chrono::steady_clock::now();
  io.LoadUrl(Http("/stall"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(io.Aborting);
  EXPECT_NE(LastErrorText().find("imeout"), std::string::npos) << LastErrorText();
  EXPECT_LT(took, std::chrono::seconds(3));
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
