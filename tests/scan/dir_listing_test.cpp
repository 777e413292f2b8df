#include "scan/dir_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"

namespace vordex {
namespace {

std::size_t cost_of(const std::string& name) { return sizeof(ListedEntry) + name.size(); }

// Entries read ahead up to a bound, and the rest from where the listing stopped: every entry
// once, in the directory's order, whether the bound falls on an entry's end, one byte before
// it or one after, or past the last.
TEST(ReadEntries, EveryEntryOnceWhereverTheBoundFalls) {
  test::TempDir dir;
  for (int i = 0; i < 40; ++i) test::write_file(dir / ("name" + std::to_string(i * 7)), "");
  const os::File top = os::open_directory(dir.path.c_str());
  ASSERT_TRUE(top);
  std::vector<std::string> all;
  {
    os::Listing listing(top);
    for (os::DirEntry e; listing.next(e);) all.emplace_back(e.name);
  }
  std::size_t total = 0;
  std::vector<std::size_t> ends;  // the cost of the entries up to each one
  for (const std::string& name : all) ends.push_back(total += cost_of(name));
  std::vector<std::size_t> bounds = {1, total - 1, total, total + 1};
  for (const std::size_t at : {ends[0], ends[10]})
    for (const std::size_t b : {at - 1, at, at + 1}) bounds.push_back(b);
  for (const std::size_t bound : bounds) {
    const os::File again = os::open_directory(dir.path.c_str());
    os::Listing listing(again);
    std::vector<ListedEntry> out;
    const bool more = read_entries(listing, out, bound);
    EXPECT_EQ(more, bound <= total) << bound;
    std::vector<std::string> seen;
    for (const ListedEntry& e : out) seen.push_back(e.name);
    // Read up to the first entry whose end reaches the bound.
    std::size_t read = 0;
    while (read < ends.size() && (read == 0 || ends[read - 1] < bound)) ++read;
    EXPECT_EQ(seen.size(), std::min(read, all.size())) << bound;
    for (os::DirEntry e; listing.next(e);) seen.emplace_back(e.name);
    EXPECT_EQ(seen, all) << bound;
  }
}

}  // namespace
}  // namespace vordex
