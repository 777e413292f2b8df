#include "sched/listers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// Remote listers answer by path; a listing is taken only when it is all of the directory the
// walk opens here. The fake lister answers with the directory's own status, or another's, and
// with a name the directory does not hold, which shows whether its answer was taken.
struct FakeAnswer {
  bool asked;  // the lister could ask at all
  bool listed, whole, same_inode;
  std::size_t most_at_once = 0;
};

class FakeListers final : public RemoteListers {
 public:
  explicit FakeListers(FakeAnswer& answer) : answer_(answer) {}
  unsigned count() const override { return 1; }
  bool list(unsigned, const std::string* paths, std::size_t count, ListedElsewhere* out) const override {
    answer_.most_at_once = std::max(answer_.most_at_once, count);
    if (!answer_.asked) return false;
    for (std::size_t i = 0; i < count; ++i) {
      struct stat st {};
      if (stat(paths[i].c_str(), &st) != 0) continue;
      out[i].listed = answer_.listed;
      out[i].whole = answer_.whole;
      out[i].inode = answer_.same_inode ? st.st_ino : st.st_ino + 1;
      out[i].size = static_cast<std::uint64_t>(st.st_size);
      out[i].entries = {{"only there", os::EntryHint::regular}};
    }
    return true;
  }

 private:
  FakeAnswer& answer_;
};

// Three directories asked for at once go to the one remote lister in one ask.
TEST(Listers, RemoteListingTakenOnlyWhenAllOfTheSameDirectory) {
  test::TempDir dir;
  for (const char* d : {"d0", "d1", "d2"}) {
    mkdir((dir / d).c_str(), 0755);
    test::write_file(dir / (std::string(d) + "/a"), "a");
  }
  const std::set<std::string> here = {".", "..", "a"};
  const struct {
    FakeAnswer answer;
    std::set<std::string> names;
  } cases[] = {
      {{true, true, true, true}, {"only there"}}, {{true, true, true, false}, here}, {{true, true, false, true}, here},
      {{true, false, true, true}, here},          {{false, true, true, true}, here},
  };
  const auto parent = open_shared(dir.path);
  for (const auto& c : cases) {
    FakeAnswer answer = c.answer;
    const FakeListers remote(answer);
    const ListersHandle listers = start_listers(0, &remote, 1);
    ASSERT_TRUE(listers);
    std::vector<std::string> names = {"d0", "d1", "d2"};
    const std::uint64_t first = ask_listings(*listers, parent, names, dir.path + "/");
    for (std::uint64_t t = first; t < first + 3; ++t) {
      ListedDir listed = take_listing(*listers, t);
      ASSERT_NE(listed.dir, nullptr);
      EXPECT_EQ(listed.info.kind, os::Kind::directory);
      EXPECT_EQ(names_of(listed), c.names)
          << c.answer.asked << c.answer.listed << c.answer.whole << c.answer.same_inode;
    }
    EXPECT_EQ(answer.most_at_once, 3u);
  }
}

// As many directories asked at once as one remote ask holds, one fewer and one more: each ask
// holds at most that many, and every listing is taken as it was answered.
TEST(Listers, RemoteAsksHoldAtMostTheirBatch) {
  constexpr std::size_t MOST = MAX_LISTED_AT_ONCE;
  for (const std::size_t count : {MOST - 1, MOST, MOST + 1, 2 * MOST + 1}) {
    test::TempDir dir;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back(std::string("d").append(std::to_string(i)));
      mkdir((dir / names.back()).c_str(), 0755);
    }
    FakeAnswer answer{true, true, true, true};
    const FakeListers remote(answer);
    const ListersHandle listers = start_listers(0, &remote, 1);
    ASSERT_TRUE(listers);
    const std::uint64_t first = ask_listings(*listers, open_shared(dir.path), names, dir.path + "/");
    for (std::uint64_t t = first; t < first + count; ++t) {
      ListedDir listed = take_listing(*listers, t);
      EXPECT_EQ(names_of(listed), std::set<std::string>{"only there"}) << count << " " << t - first;
    }
    EXPECT_LE(answer.most_at_once, MOST) << count;
    EXPECT_GE(answer.most_at_once, std::min<std::size_t>(count, 2)) << count;
  }
}

}  // namespace
}  // namespace vordex
