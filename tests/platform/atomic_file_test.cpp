// The atomic save: nothing appears before Commit, nothing stays after a
// Discard or a kill, replaced files keep their mode, symbolic links stay.
// Each behaviour runs with unnamed files and with the named fall-back.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace k4i {
namespace {

using testsupport::ReadFileBytes;
using testsupport::TTempDir;

// A directory iterator gives no fixed order, so the names are sorted and a test can compare them
// with a literal list. Subfolders count as one name and are not entered.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void WriteBytes(const std::string& path, const std::string& text) {
  TFileStream f(path, TFileMode::fmCreate);
  f.WriteExact(text.data(), static_cast<int32_t>(text.size()));
}

// ASSERT_TRUE leaves only this helper: after a failed write the calling test is marked failed but
// still runs on.
void Put(TAtomicFileWriter& w, const std::string& text) {
  ASSERT_TRUE(w.Stream().WriteExact(text.data(), static_cast<int32_t>(text.size())));
}

std::string Text(const std::string& path) {
  auto b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// The parameter picks the kind of temporary file: true asks for unnamed ones, false forces the
// named fall-back.
class AtomicFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    UseUnnamedTempFiles(GetParam());
  }
  // The switch is not part of the fixture and would outlast it, so it goes back to true for
  // whatever test runs next in this process.
  void TearDown() override { UseUnnamedTempFiles(true); }
  TTempDir dir_;
};

TEST_P(AtomicFile, NothingVisibleBeforeCommitAndNothingLeftAfterDiscard) {
  std::string dest = dir_.File("out.bin");
  {
    TAtomicFileWriter w(dest);
    // This must come before the comparison below, which would otherwise fail where the file system
    // lacks unnamed files. The named run never skips here.
    if (GetParam() && !w.Unnamed()) GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
    EXPECT_EQ(w.Unnamed(), GetParam());
    Put(w, "new");
    // An unnamed file has no directory entry, so the folder looks empty; the fall-back shows its
    // one temporary name.
    EXPECT_EQ(Names(dir_.Path()).size(), w.Unnamed() ? 0u : 1u);
    EXPECT_FALSE(std::filesystem::exists(dest));
    ASSERT_TRUE(w.Commit());
  }
  EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(Text(dest), "new");
  {
    // From here the destination exists, so this block and the next also show that an abandoned
    // save leaves the old content "new" in place. Here the destructor runs after an explicit
    // Discard.
    TAtomicFileWriter w(dest);
    Put(w, "partial");
    w.Discard();
  }
  {
    TAtomicFileWriter w(dest);
    Put(w, "dropped by the destructor");
  }
  EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(Text(dest), "new");
}

TEST_P(AtomicFile, ReplacedFileKeepsItsPermissionBits) {
  std::string dest = dir_.File("kept.bin");
  WriteBytes(dest, "old");
  // 0604 is a mode that a plain create would hardly give (0666 under umask 022 becomes 0644), so
  // finding it later means it was carried over.
  ASSERT_EQ(::chmod(dest.c_str(), 0604), 0);
  TAtomicFileWriter w(dest);
  Put(w, "replaced");
  ASSERT_TRUE(w.Commit());
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of those
  // would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(Text(dest), "replaced");
}

TEST_P(AtomicFile, SymbolicLinkStaysAndItsTargetIsReplaced) {
  std::filesystem::create_directory(dir_.File("real"));
  std::string target = dir_.File("real/image.bin");
  WriteBytes(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A relative link through a second link: both are followed.
  ASSERT_EQ(::symlink("real/image.bin", dir_.File("hop").c_str()), 0);
  ASSERT_EQ(::symlink("hop", dir_.File("link.bin").c_str()), 0);
  // A dangling link gets its target created.
  ASSERT_EQ(::symlink("real/new.bin", dir_.File("dangling.bin").c_str()), 0);
  for (const char* name : {"link.bin", "dangling.bin"}) {
    // Each save writes the name of the link it went through, so the texts checked below tell which
    // link led to which file.
    TAtomicFileWriter w(dir_.File(name));
    Put(w, name);
    ASSERT_TRUE(w.Commit()) << name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("link.bin")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("hop")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("dangling.bin")));
  EXPECT_EQ(Text(target), "link.bin");
  EXPECT_EQ(Text(dir_.File("real/new.bin")), "dangling.bin");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The temporary file went to the target's folder and left nothing there.
  EXPECT_EQ(Names(dir_.File("real")), (std::vector<std::string>{"image.bin", "new.bin"}));
}

TEST_P(AtomicFile, RefusesToReplaceWhatIsNotARegularFile) {
  std::string fifo = dir_.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", dir_.File("to-pipe.bin").c_str()), 0);
  // The refusal has to come from the constructor, before any data is written or a Commit is tried.
  EXPECT_THROW(TAtomicFileWriter(dir_.File("to-pipe.bin")), EFileError);
  EXPECT_THROW(TAtomicFileWriter(dir_.Path()), EFileError);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The exact list also shows that neither refused save left a temporary file behind.
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"pipe", "to-pipe.bin"}));
}

// The system follows at most 40 links in a path: a chain of 40 reaches its
// file, one of 41 (or a loop) fails with ELOOP and no link is replaced.
TEST_P(AtomicFile, LinkChainsAreFollowedAsFarAsTheSystemFollowsThem) {
  // Builds prefix0 -> prefix1 -> ... -> end and returns the path of the first link. With "a" and
  // 40, a0 points at a1 and a39 points at file40.
  auto chain = [this](const std::string& prefix, int links, const std::string& end) {
    for (int i = 0; i < links; ++i) {
      const std::string to = i + 1 == links ? end : prefix + std::to_string(i + 1);
      // EXPECT is used because ASSERT returns without a value, which a lambda returning a string
      // cannot do.
      EXPECT_EQ(::symlink(to.c_str(), dir_.File(prefix + std::to_string(i)).c_str()), 0);
    }
    return dir_.File(prefix + "0");
  };
  WriteBytes(dir_.File("file40"), "old");
  const std::string forty = chain("a", 40, "file40");
  {
    TAtomicFileWriter w(forty);
    Put(w, "new");
    ASSERT_TRUE(w.Commit());
  }
  EXPECT_EQ(Text(dir_.File("file40")), "new");
  // a39 is the last link before the file, the one a save that stopped a step early would
  // overwrite.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("a39")));

  WriteBytes(dir_.File("file41"), "old");
  const std::string fortyOne = chain("b", 41, "file41");
  // Two links that point at each other.
  ASSERT_EQ(::symlink("loop2", dir_.File("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", dir_.File("loop2").c_str()), 0);
  for (const std::string& dest : {fortyOne, dir_.File("loop1")}) {
    try {
      TAtomicFileWriter w(dest);
      // The constructor itself must throw; reaching this line means the chain was resolved.
      FAIL() << "followed a chain the system does not follow: " << dest;
    } catch (const EFileError& e) {
      EXPECT_NE(std::string(e.what()).find(std::strerror(ELOOP)), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Text(dir_.File("file41")), "old");
  for (int i = 0; i < 41; ++i) EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("b" + std::to_string(i)))) << i;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("loop1")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("loop2")));
}

TEST_P(AtomicFile, FolderThatCannotTakeAFileSaysWhy) {
  try {
    TAtomicFileWriter w(dir_.File("missing/out.bin"));
    FAIL() << "created a file in a missing folder";
  } catch (const EFileError& e) {
    EXPECT_NE(std::string(e.what()).find(std::strerror(ENOENT)), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, AtomicFile, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "NamedFallback"; });

// A SIGTERM in the middle of a save with the named fall-back: the handler
// (as the command line installs it) removes the partial file.
TEST(AtomicFileSignals, HandlerRemovesThePartialFileOfTheFallback) {
  TTempDir dir;
  // The pipe makes the parent wait until the child has its handler installed and its partial file
  // written; a signal sent earlier could miss either.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    UseUnnamedTempFiles(false);
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      // Removal comes first, since the signal raised again under the default action ends the
      // process. Dying that way lets the parent see SIGTERM in the wait status.
      RemovePartialFiles();
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    };
    ::sigaction(SIGTERM, &sa, nullptr);
    // This writer is never destroyed: the loop below does not end and a fatal signal runs no
    // destructors. Only the handler can remove its file.
    TAtomicFileWriter w(dir.File("big.bin"));
    w.Stream().WriteExact("data", 4);
    char c = w.Unnamed() ? 'u' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so if the child dies early this read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'n');
  std::vector<std::string> during = Names(dir.Path());
  ASSERT_EQ(during.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(during[0].rfind(".k4i-", 0), 0u) << during[0];
  ::kill(pid, SIGTERM);
  int st = 0;
  // Waiting for the child's end makes sure the handler has finished before the folder is listed.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_TRUE(Names(dir.Path()).empty());
}

TEST(SystemWriteFailure, FullDeviceSaysNoSpaceLeft) {
  std::unique_ptr<TFileStream> full;
  try {
    // Writes to /dev/full fail with ENOSPC; a system where it cannot be opened skips the test.
    full = std::make_unique<TFileStream>("/dev/full", TFileMode::fmOpenReadWrite);
  } catch (const EFileError& e) {
    GTEST_SKIP() << e.what();
  }
  char buf[64] = {};
  EXPECT_EQ(full->Write(buf, sizeof buf), 0);
  EXPECT_EQ(full->WriteErrno(), ENOSPC);
  ClearLastErrorText();
  // An earlier, vaguer text is set on purpose: the system's reason must replace it, not be
  // appended or lost.
  SetLastErrorText("short write of the PCX palette");
  EXPECT_TRUE(NoteSystemWriteFailure(*full, "cannot write \"x.pcx\""));
  EXPECT_EQ(LastErrorText(), "cannot write \"x.pcx\": No space left on device");
  // A stream without a failed system write gives false.
  TMemoryStream fine;
  EXPECT_FALSE(NoteSystemWriteFailure(fine, "cannot write \"y\""));
  ClearLastErrorText();
}

}  // namespace
}  // namespace k4i
