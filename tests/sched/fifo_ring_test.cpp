#include "sched/fifo_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace vordex {
namespace {

// Growing while the items wrap round the end of the block must keep them in order: pushes
// and pops in runs of these lengths, against std::deque.
TEST(FifoRing, KeepsTheOrderOfADequeThroughGrowingAndWrapping) {
  constexpr int RUNS[][2] = {{1, 0}, {40, 30}, {100, 90}, {63, 63}, {200, 10}, {500, 600}, {1000, 999}, {3000, 0}};
  FifoRing<std::string> ring;
  std::deque<std::string> expected;
  int next = 0;
  for (const auto& [pushes, pops] : RUNS) {
    for (int i = 0; i < pushes; ++i, ++next) {
      ring.push_back(std::to_string(next));
      expected.push_back(std::to_string(next));
    }
    for (int i = 0; i < pops && !expected.empty(); ++i) {
      ASSERT_EQ(ring.front(), expected.front()) << "after " << next << " pushes";
      ring.pop_front();
      expected.pop_front();
    }
    ASSERT_EQ(ring.size(), expected.size());
  }
  for (; !expected.empty(); expected.pop_front(), ring.pop_front()) ASSERT_EQ(ring.front(), expected.front());
  EXPECT_TRUE(ring.empty());
}

// Filled to exactly its block, one item short of it and one past it, from every start the
// wrapping gives: the items come back in order, each once.
TEST(FifoRing, FilledAtItsBlocksEdgeFromAnyStart) {
  // Its first block holds 64 items; each after it twice as many.
  constexpr std::size_t STARTS[] = {0, 1, 63}, COUNTS[] = {63, 64, 65, 127, 128, 129};
  for (const std::size_t start : STARTS)
    for (const std::size_t count : COUNTS) {
      FifoRing<std::size_t> ring;
      for (std::size_t i = 0; i < start; ++i) ring.push_back(i);
      for (std::size_t i = 0; i < start; ++i) ring.pop_front();
      for (std::size_t i = 0; i < count; ++i) ring.push_back(i);
      ASSERT_EQ(ring.size(), count);
      for (std::size_t i = 0; i < count; ++i, ring.pop_front()) ASSERT_EQ(ring.front(), i) << start << " " << count;
      EXPECT_TRUE(ring.empty());
    }
}

}  // namespace
}  // namespace vordex
