#include "crclist/list_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crclist/list_format.h"
#include "support/files.h"
#include "support/list_writes.h"

namespace vordex {
namespace {

// Sizes of whole entries that tile the page, and so the buffer, exactly, with one below and
// one above each; and entries as large as the buffer, and larger.
std::vector<std::size_t> edge_sizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 16; size <= LIST_PAGE_SIZE; size *= 2)
    for (std::size_t s : {size - 1, size, size + 1}) sizes.push_back(s);
  for (std::size_t s : {LIST_WRITE_SIZE - 1, LIST_WRITE_SIZE, LIST_WRITE_SIZE + 1, 3 * LIST_WRITE_SIZE / 2})
    sizes.push_back(s);
  return sizes;
}

TEST(ListWriter, EntriesOfOneSizeFillTheFileWholeAndStayInTheBuffer) {
  for (const std::size_t size : edge_sizes()) {
    // Enough of them to go through the buffer three times over.
    const std::size_t count = 3 * LIST_WRITE_SIZE / size + 3;
    test::TempDir dir;
    EXPECT_EQ(test::write_checked_list(dir / "list.crc", std::vector<std::size_t>(count, size)), "")
        << "entries of " << size << " bytes";
  }
}

TEST(ListWriter, EntriesAfterAnOddStartOfThePage) {
  // An update starts in the middle of a page; the same sizes then cross it elsewhere.
  for (const std::size_t first : {std::size_t{11}, std::size_t{4095}, std::size_t{4097}})
    for (const std::size_t size : {std::size_t{64}, std::size_t{4096}, std::size_t{4097}}) {
      std::vector<std::size_t> sizes(2 * LIST_WRITE_SIZE / size + 2, size);
      sizes.insert(sizes.begin(), first);
      test::TempDir dir;
      EXPECT_EQ(test::write_checked_list(dir / "list.crc", sizes), "") << first << " then " << size;
    }
}

TEST(ListWriter, PendingEntriesGoOutOnceTheyFillAPageOrBeforeOneWouldCrossIt) {
  const struct {
    std::uint64_t at;
    std::size_t pending, entry;
    bool first;
  } cases[] = {
      {0, 0, 100, false},       // nothing pending
      {4000, 4000, 96, false},  // ends exactly on the page
      {4000, 4000, 97, true},   // would cross it
      {4096, 4096, 1, true},    // the page is full
      {8192 + 10, 10, 4086, false},
      {8192 + 10, 10, 4087, true},
      {10, 10, LIST_WRITE_SIZE - 10, true},  // crosses the page anyway
      {12288, LIST_WRITE_SIZE - 4096, 4096, true},
      {4096 + 1, LIST_WRITE_SIZE - 1, 1, false},
      {4096 + 1, LIST_WRITE_SIZE - 1, 2, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_pending_first(c.at, c.pending, c.entry), c.first) << c.at << " " << c.pending << " " << c.entry;
}

}  // namespace
}  // namespace vordex
