#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sched/listers.h"
#include "support/files.h"

namespace vordex {
namespace {

std::set<std::string> names_of(ListedDir& listed) {
  std::set<std::string> names;
  for (const ListedEntry& e : listed.entries) names.insert(e.name);
  os::DirEntry entry;
  while (listed.rest.next(entry)) names.insert(entry.name);
  return names;
}

std::shared_ptr<const os::File> open_shared(const std::string& path) {
  return std::make_shared<const os::File>(os::open_directory(path.c_str()));
}

TEST(Listers, ListEachDirectoryAskedForOrLeaveItToTheWalk) {
  test::TempDir dir;
  mkdir((dir / "small").c_str(), 0755);
  test::write_file(dir / "small/a", "a");
  test::write_file(dir / "file", "not a directory");
  // More entries than one listing holds: the rest is read from the listing handed over.
  mkdir((dir / "big").c_str(), 0755);
  std::set<std::string> big = {".", ".."};
  for (int i = 0; i < 3000; ++i) {
    const std::string name = std::string(40, 'n') + std::to_string(i);
    test::write_file(dir / ("big/" + name), "");
    big.insert(name);
  }
  const ListersHandle listers = start_listers(2);
  ASSERT_TRUE(listers);
  const auto parent = open_shared(dir.path);
  struct Case {
    const char* name;
    bool listed;
  };
  const Case cases[] = {{"small", true}, {"file", false}, {"gone", false}, {"big", true}};
  std::vector<std::uint64_t> tickets;
  for (const Case& c : cases) tickets.push_back(ask_listing(*listers, parent, c.name));
  EXPECT_EQ(listings_ahead(*listers), 4u);
  // Taken in any order.
  for (std::size_t i = std::size(cases); i-- > 0;) {
    ListedDir listed = take_listing(*listers, tickets[i]);
    ASSERT_EQ(listed.dir != nullptr, cases[i].listed) << cases[i].name;
    if (!cases[i].listed) continue;
    EXPECT_EQ(listed.info.kind, os::Kind::directory);
    if (std::string(cases[i].name) == "big") {
      EXPECT_LT(listed.entries.size(), big.size());
      EXPECT_EQ(names_of(listed), big);
    } else {
      EXPECT_EQ(names_of(listed), (std::set<std::string>{".", "..", "a"}));
    }
  }
  EXPECT_EQ(listings_ahead(*listers), 0u);
}

TEST(Listers, DroppedListingsGiveTheirDirectoriesBack) {
  test::TempDir dir;
  for (int i = 0; i < 20; ++i) mkdir((dir / std::to_string(i)).c_str(), 0755);
  const ListersHandle listers = start_listers(3);
  ASSERT_TRUE(listers);
  const auto parent = open_shared(dir.path);
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 20; ++i) tickets.push_back(ask_listing(*listers, parent, std::to_string(i)));
  ListedDir first = take_listing(*listers, tickets[0]);
  EXPECT_NE(first.dir, nullptr);
  drop_listings(*listers);
  // Only the walk's own reference is left: not one directory is held for a listing.
  EXPECT_EQ(parent.use_count(), 1);
  for (std::size_t i = 1; i < tickets.size(); ++i) EXPECT_EQ(take_listing(*listers, tickets[i]).dir, nullptr) << i;
  EXPECT_EQ(listings_ahead(*listers), 0u);
  // Listing goes on after a drop.
  EXPECT_NE(take_listing(*listers, ask_listing(*listers, parent, "3")).dir, nullptr);
}

}  // namespace
}  // namespace vordex
