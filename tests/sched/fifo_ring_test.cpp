#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "sched/fifo_ring.h"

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

}  // namespace
}  // namespace vordex
