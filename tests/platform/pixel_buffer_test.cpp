// Pixel blocks: zero-filled at every size, including the mapped and the
// populated-in-the-background ones, and safe to copy, move and free early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/pixel_buffer.h"

using k4i::TPixelBuffer;

TEST(PixelBuffer, EverySizeStartsZeroAndCopiesAndMoves) {
  for (size_t size : {size_t(2), size_t(4096), size_t(3) << 20, size_t(40) << 20}) {
    TPixelBuffer b(size);
    ASSERT_EQ(b.size(), size);
    EXPECT_TRUE(std::all_of(b.data(), b.data() + size, [](uint8_t v) { return v == 0; })) << size;
    // Writes made while the block is still being populated stay.
    b.data()[size - 1] = 7;
    b.data()[0] = 9;
    TPixelBuffer c(b);
    EXPECT_EQ(c.data()[size - 1], 7);
    EXPECT_EQ(c.data()[0], 9);
    TPixelBuffer d(std::move(c));
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(d.data()[size - 1], 7);
    d.Reset(0);
    EXPECT_TRUE(d.empty());
  }
}
