// KELVRA4IMAGE_THREADS=1: a conversion starts no thread of its own, the
// page writers and the page populator included; with more, the process's
// one pool of workers is started once. Threads are counted by
// standing in for pthread_create in this test program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "kelvra4image.h"
#include "platform/limits.h"

namespace {
std::atomic<int> g_threadsStarted{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  ++g_threadsStarted;
  return real(thread, attr, start, arg);
}

namespace {

using k4i::testsupport::TTempDir;

// Large enough for the page populator (16 MiB of pixels) and for several
// bands and deflate pieces in the page writers.
void WriteGradientPpm(const std::string& path, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  std::vector<char> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      row[static_cast<size_t>(x) * 3] = static_cast<char>(x);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<char>(y);
      row[static_cast<size_t>(x) * 3 + 2] = static_cast<char>(x ^ y);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

TEST(WorkerThreads, OneMeansAConversionStartsNoThread) {
  TTempDir dir;
  const std::string src = dir.File("big.ppm");
  WriteGradientPpm(src, 2400, 2400);
  // The slower coders see a smaller image: their threads do not hang on its size.
  const std::string small = dir.File("small.ppm");
  WriteGradientPpm(small, 600, 600);
  auto started = [&](const char* ext, const std::string& from) {
    const int before = g_threadsStarted.load();
    int32_t ok = 0;
    const uint32_t status = ConvertFilesWithImageIE(from.c_str(), dir.File(std::string("out.") + ext).c_str(), nullptr, &ok);
    EXPECT_EQ(status, K4I_STATUS_OK);
    EXPECT_EQ(ok, -1) << ext << ": " << Kelvra4ImageLastError();
    return g_threadsStarted.load() - before;
  };
  k4i::SetWorkerThreads(1);
  for (const char* ext : {"pdf", "ps", "bmp", "png"}) EXPECT_EQ(started(ext, src), 0) << ext;
  for (const char* ext : {"jp2", "j2k", "tif"}) EXPECT_EQ(started(ext, small), 0) << ext;
  // With four, the pool's threads are started once (if no earlier test of
  // this program started them), at most four, and then serve every
  // conversion.
  k4i::SetWorkerThreads(4);
  EXPECT_LE(started("pdf", src), 4);
  EXPECT_EQ(started("pdf", src), 0);
  EXPECT_EQ(started("tif", small), 0);
  k4i::SetWorkerThreads(1);
}

}  // namespace
