// The command line and the file system: a conversion killed in the middle of
// its save leaves nothing and keeps the old destination, a full disk says
// so, and a FIFO or a pipe is a source like a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_support.h"

namespace {

using k4i::testsupport::ReadFileBytes;
using k4i::testsupport::TTempDir;

std::string Cli() {
  const char* cli = std::getenv("K4I_CLI");
  return cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
}

// A width x height noise pixmap: slow to compress, so a save takes a while.
void WriteNoisePpm(const std::string& path, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  std::vector<char> row(static_cast<size_t>(width) * 3);
  uint32_t s = 12345;
  for (int y = 0; y < height; ++y) {
    for (char& c : row) {
      s = s * 1103515245u + 12345u;
      c = static_cast<char>(s >> 24);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& errFile) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) ::dup2(fd, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// True once the process holds a file of its own open in dir (the unnamed
// file shows as "dir/#inode (deleted)", the fall-back as "dir/.k4i-...").
bool WritingInto(pid_t pid, const std::string& dir, const std::string& except) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    std::string to = std::filesystem::read_symlink(e.path(), ec2).string();
    if (!ec2 && to.rfind(dir + "/", 0) == 0 && to != except) return true;
  }
  return false;
}

class CliFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(Cli().c_str(), X_OK) != 0) GTEST_SKIP() << "no command-line tool at " << Cli();
    ASSERT_FALSE(dir_.Path().empty());
  }
  TTempDir dir_;
};

TEST_F(CliFiles, KilledInTheMiddleOfASaveLeavesNothing) {
  std::string src = dir_.File("big.ppm");
  WriteNoisePpm(src, 2000, 2000);
  TTempDir errDir;
  // Nothing can clean up after SIGKILL: only an unnamed file survives it.
  int probe = ::open(dir_.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
  bool unnamed = probe >= 0;
  if (probe >= 0) ::close(probe);
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    if (sig == SIGKILL && !unnamed) continue;
    std::string dest = dir_.File("out.png");
    { std::ofstream(dest) << "old"; }
    pid_t pid = Spawn({Cli(), src, dest}, errDir.File("err"));
    ASSERT_GT(pid, 0);
    bool caught = false;
    for (int i = 0; i < 20000 && !caught; ++i) {
      caught = WritingInto(pid, dir_.Path(), src);
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (caught) ::kill(pid, sig);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(caught) << "the save ended before it could be interrupted";
    // Killed by the signal itself: the handler re-raises it.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"big.ppm", "out.png"}));
    auto old = ReadFileBytes(dest);
    EXPECT_EQ(std::string(old.begin(), old.end()), "old");
  }
}

// Needs a private mount of a tiny tmpfs (root, or a user namespace).
TEST_F(CliFiles, FullDiskSaysNoSpaceLeftOnDevice) {
  std::string src = dir_.File("noise.ppm");
  WriteNoisePpm(src, 700, 700);
  std::string mnt = dir_.File("small");
  std::filesystem::create_directory(mnt);
  std::string mount = "mount -t tmpfs -o size=16k tmpfs '" + mnt + "'";
  int probe = std::system(("unshare -m sh -c \"" + mount + "\" >/dev/null 2>&1 || "
                           "unshare -rm sh -c \"" + mount + "\" >/dev/null 2>&1").c_str());
  if (probe != 0) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or user namespaces)";
  for (const char* ext : {"bmp", "png", "jpg", "gif", "pcx", "tga", "ppm", "wbmp"}) {
    SCOPED_TRACE(ext);
    // In the namespace: convert, then show what the folder holds.
    std::string out = mnt + "/out." + ext;
    std::string script = mount + " && { '" + Cli() + "' '" + src + "' '" + out + "'; echo status \\$?; echo listing; ls -A '" + mnt +
                         "'; }";
    std::string cmd = "{ unshare -m sh -c \"" + script + "\" || unshare -rm sh -c \"" + script + "\"; } 2>&1";
    std::string text = k4i::testsupport::RunOutput(cmd);
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_NE(text.find("status 1"), std::string::npos) << text;
    auto listing = text.find("listing\n");
    ASSERT_NE(listing, std::string::npos) << text;
    EXPECT_EQ(text.substr(listing + 8), "") << "a partial file stayed";
  }
}

TEST_F(CliFiles, FifoAndPipeSourcesConvert) {
  std::string sample = std::string(K4I_SOURCE_DIR) + "/samples/sample.ppm";
  std::string fifo = dir_.File("in.ppm");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ifstream in(sample, std::ios::binary);
    std::ofstream out(fifo, std::ios::binary);
    out << in.rdbuf();
  });
  std::string text = k4i::testsupport::RunOutput("'" + Cli() + "' '" + fifo + "' '" + dir_.File("a.bmp") + "' 2>&1; echo status $?");
  writer.join();
  EXPECT_NE(text.find("status 0"), std::string::npos) << text;
  std::string ref = k4i::testsupport::RunOutput("'" + Cli() + "' '" + sample + "' '" + dir_.File("b.bmp") + "' 2>&1");
  EXPECT_EQ(ReadFileBytes(dir_.File("a.bmp")), ReadFileBytes(dir_.File("b.bmp")));
  // A pipe behind /dev/stdin takes the reader from a name with the extension.
  ASSERT_EQ(::symlink("/dev/stdin", dir_.File("stdin.ppm").c_str()), 0);
  text = k4i::testsupport::RunOutput("cat '" + sample + "' | '" + Cli() + "' '" + dir_.File("stdin.ppm") + "' '" +
                                     dir_.File("c.bmp") + "' 2>&1; echo status $?");
  EXPECT_NE(text.find("status 0"), std::string::npos) << text;
  EXPECT_EQ(ReadFileBytes(dir_.File("c.bmp")), ReadFileBytes(dir_.File("b.bmp")));
}

// On a terminal (a pseudo-terminal from script(1)): a bar for a single
// conversion that takes over half a second, a line of counts for many files.
TEST_F(CliFiles, TerminalShowsProgress) {
  if (!k4i::testsupport::HaveTool("script")) GTEST_SKIP() << "needs script(1) for a pseudo-terminal";
  auto onTerminal = [](const std::string& cmd) {
    return k4i::testsupport::RunOutput("script -qec \"" + cmd + "\" /dev/null");
  };
  std::string sample = std::string(K4I_SOURCE_DIR) + "/samples/sample.bmp";
  EXPECT_EQ(onTerminal("'" + Cli() + "' '" + sample + "' '" + dir_.File("quick.png") + "'"), "");
  std::string src = dir_.File("big.ppm");
  WriteNoisePpm(src, 3000, 3000);
  auto t0 = std::chrono::steady_clock::now();
  std::string slow = onTerminal("'" + Cli() + "' '" + src + "' '" + dir_.File("big.png") + "'");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (seconds > 0.7) {
    EXPECT_NE(slow.find("] 100%"), std::string::npos) << slow;
    // The bar is wiped once the conversion ends.
    EXPECT_EQ(slow.substr(slow.size() - 4), "\r\033[K") << slow;
  } else if (seconds < 0.5) {
    EXPECT_EQ(slow, "");
  }
  std::string many = onTerminal("'" + Cli() + "' --to gif -o '" + dir_.Path() + "' '" + sample + "' '" +
                                dir_.File("missing.bmp") + "'");
  EXPECT_NE(many.find(" of 2 done, "), std::string::npos) << many;
  EXPECT_NE(many.find("kelvra4image: 1 converted, 1 failed\r\n"), std::string::npos) << many;
}

}  // namespace
