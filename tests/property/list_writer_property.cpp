// The list writer under generated runs of entry sizes, drawn at the page's and the buffer's
// edges and in runs of one size, as numbered file names make them.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <vector>

#include "crclist/list_writer.h"
#include "support/files.h"
#include "support/list_writes.h"

namespace vordex {
namespace {

// An entry size near one of the writer's edges, or any size up to a few pages.
rc::Gen<std::size_t> entry_size() {
  std::vector<std::size_t> edges;
  for (std::size_t size = 16; size <= 2 * LIST_PAGE_SIZE; size *= 2)
    for (std::size_t s : {size - 1, size, size + 1}) edges.push_back(s);
  for (std::size_t s : {LIST_WRITE_SIZE - 1, LIST_WRITE_SIZE, LIST_WRITE_SIZE + 1}) edges.push_back(s);
  edges.push_back(test::SMALLEST_ENTRY);
  return rc::gen::weightedOneOf<std::size_t>({
      {3, rc::gen::elementOf(edges)},
      {1, rc::gen::inRange<std::size_t>(test::SMALLEST_ENTRY, 3 * LIST_PAGE_SIZE)},
  });
}

// Runs of entries of one size: a run long enough to fill the buffer is what a directory of
// numbered files gives.
rc::Gen<std::vector<std::size_t>> entry_sizes() {
  struct Run {
    std::size_t size, count;
  };
  const auto run = rc::gen::apply(
      [](std::size_t size, std::size_t count) {
        return Run{size, count};
      },
      entry_size(), rc::gen::inRange<std::size_t>(1, 300));
  return rc::gen::map(rc::gen::container<std::vector<Run>>(run), [](const std::vector<Run>& runs) {
    // A few times the buffer at most: past that a run only repeats itself.
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (const Run& r : runs)
      for (std::size_t i = 0; i < r.count && total < 4 * LIST_WRITE_SIZE; ++i, total += r.size) sizes.push_back(r.size);
    return sizes;
  });
}

RC_GTEST_PROP(ListWriterProperty, EveryRunOfSizesStaysInTheBufferAndEndsWhole, ()) {
  const auto sizes = *entry_sizes();
  test::TempDir dir;
  RC_ASSERT(test::write_checked_list(dir / "list.crc", sizes) == "");
}

}  // namespace
}  // namespace vordex
