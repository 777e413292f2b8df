#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "cluster/post_office.h"

namespace vordex::mpi {
namespace {

// A message cut anywhere before its end reads as not whole, and its fields as zeros; whole, it
// reads back as written, and what follows its last field is left for the reader to refuse.
TEST(Messages, FieldsAtTheMessagesEdge) {
  std::string m;
  put_u8(m, 'R');
  put_u64(m, 0x0102030405060708u);
  put_text(m, "a path");
  put_text(m, "");
  for (std::size_t size = 0; size <= m.size() + 1; ++size) {
    const std::string bytes = size <= m.size() ? m.substr(0, size) : m + "x";
    Fields f{bytes};
    const unsigned kind = take_u8(f);
    const std::uint64_t number = take_u64(f);
    const std::string text = take_text(f), empty = take_text(f);
    const bool whole = size >= m.size();
    EXPECT_EQ(f.whole, whole) << size;
    if (!whole) continue;
    EXPECT_EQ(kind, unsigned{'R'});
    EXPECT_EQ(number, 0x0102030405060708u);
    EXPECT_EQ(text, "a path");
    EXPECT_EQ(empty, "");
    EXPECT_EQ(f.rest.size(), size - m.size());
  }
}

// A text's length one past what the message holds, exactly what it holds, or as large as a
// length can be: never read past the message.
TEST(Messages, TextLengthsAtTheMessagesEdge) {
  const struct {
    std::uint64_t length;
    bool whole;
  } cases[] = {{3, true}, {4, false}, {2, true}, {UINT64_MAX, false}, {UINT64_MAX - 2, false}};
  for (const auto& c : cases) {
    std::string m;
    put_u64(m, c.length);
    m += "abc";
    Fields f{m};
    const std::string text = take_text(f);
    EXPECT_EQ(f.whole, c.whole) << c.length;
    EXPECT_EQ(text, c.whole ? std::string("abc", c.length) : "") << c.length;
  }
}

// The reason a job ends is formed in a buffer of its own: whole for any rank.
TEST(Messages, ReasonForAnyRankIsWhole) {
  char buffer[64];
  EXPECT_EQ(reason_text(0, buffer), "Lost rank 0 of the MPI job\n");
  EXPECT_EQ(reason_text(INT_MAX, buffer), "Lost rank " + std::to_string(INT_MAX) + " of the MPI job\n");
  EXPECT_EQ(reason_text(MPI_FAILED, buffer), "The MPI job failed\n");
}

}  // namespace
}  // namespace vordex::mpi
