#include "crclist/listed_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crclist/string_set.h"

namespace vordex {
namespace {

// Built by appends: gcc 12 takes `joined("k", n)` for an overlapping copy.
std::string joined(std::string_view a, int n, std::string_view b = {}, int m = -1) {
  std::string s(a);
  s.append(std::to_string(n)).append(b);
  if (m >= 0) s.append(std::to_string(m));
  return s;
}

// Lengths at the edges of what the set keeps: the length's bytes (7 bits each) and a block,
// filled exactly by one string, one byte short of that and one past it.
TEST(StringSet, KeepsEveryStringAtTheEdgesOfItsArena) {
  const std::size_t block = StringSet::BLOCK;
  const std::size_t lengths[] = {0,         1,         127,       128,       16383, 16384,
                                 block - 4, block - 3, block - 2, block - 1, block, block + 1};
  StringSet set;
  std::vector<std::string> kept;
  for (const std::size_t length : lengths) {
    // Each byte value, so that a string of one length differs from the rest in its bytes.
    std::string key(length, static_cast<char>('a' + kept.size()));
    for (std::size_t i = 251; i < length; i += 251) key[i] = static_cast<char>(i / 251);
    set.insert(key);
    kept.push_back(key);
  }
  EXPECT_EQ(set.size(), kept.size());
  for (const std::string& key : kept) {
    EXPECT_TRUE(set.find(key)) << key.size();
    EXPECT_EQ(set.insert(key), *set.find(key)) << "a second insert is the same member";
    EXPECT_FALSE(set.find(key + '\0')) << key.size();
    if (key.size() > 1) {
      EXPECT_FALSE(set.find(std::string_view(key).substr(1))) << key.size();
    }
  }
  EXPECT_EQ(set.size(), kept.size());
}

// Through every growth of the table: each member found and each other string not, with the
// members at a growth, one below and one above it (a table holds 4/5 of its slots, doubles up to
// a size and grows by a quarter beyond).
TEST(StringSet, FindsItsMembersThroughEveryGrowth) {
  std::vector<std::size_t> edges;
  const int most = static_cast<int>(StringSet::DOUBLED);
  for (std::size_t slots = 64; slots < StringSet::DOUBLED * 2; slots += slots < StringSet::DOUBLED ? slots : slots / 4)
    edges.push_back(slots * 4 / 5);
  StringSet set;
  for (int n = 1; n <= most; ++n) {
    const std::string key = joined("k", n);
    EXPECT_FALSE(set.find(key));
    if (n % 2 == 0) {
      set.insert(key);
      set.insert(key);
    } else {
      set.add(key);
      set.add(key);
    }
    ASSERT_EQ(set.size(), static_cast<std::size_t>(n));
    bool at_edge = n == most;
    for (const std::size_t edge : edges) at_edge |= n + 1 >= static_cast<int>(edge) && n <= static_cast<int>(edge) + 1;
    if (!at_edge) continue;
    // All of a small set; some of a large one, with the last added.
    const int step = n < 5000 ? 1 : 97;
    for (int m = n; m >= 1; m -= step) ASSERT_TRUE(set.find(joined("k", m))) << n << " " << m;
    for (int m = n + 1; m < n + 200; ++m) ASSERT_FALSE(set.find(joined("k", m))) << n << " " << m;
  }
}

// Room made for n members at once, for n at each remainder of the table's 4/5 and at a growth's
// edge, then n members added, one fewer and one more, and room asked again for fewer than it
// holds: every member found, every other string not.
TEST(StringSet, FindsItsMembersInTheRoomItMade) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{6},
                              std::size_t{7}, std::size_t{51}, std::size_t{52}, std::size_t{53}, std::size_t{1000}})
    for (const std::size_t added : {n - (n > 0 ? 1 : 0), n, n + 1}) {
      StringSet set;
      set.add("before");
      set.reserve(n);
      for (std::size_t i = 0; i < added; ++i) set.add(joined("r", static_cast<int>(i)));
      set.reserve(added / 2);
      set.reserve(~std::size_t{0});  // more than it can ever hold: nothing made
      for (std::size_t i = 0; i < added; ++i) ASSERT_TRUE(set.find(joined("r", static_cast<int>(i)))) << n << " " << i;
      EXPECT_TRUE(set.find("before")) << n;
      EXPECT_FALSE(set.find(joined("r", static_cast<int>(added)))) << n;
      EXPECT_EQ(set.size(), added + 1) << n;
    }
}

// Strings added wait a few turns for their slots: as many as wait, one fewer and one more,
// each added twice within the wait and once again after it.
TEST(StringSet, AddedStringsAreMembersInTheirTurn) {
  for (const std::size_t n : {StringSet::AHEAD - 1, StringSet::AHEAD, StringSet::AHEAD + 1, 3 * StringSet::AHEAD}) {
    StringSet set;
    for (std::size_t i = 0; i < n; ++i) {
      set.add(joined("s", static_cast<int>(i)));
      set.add(joined("s", static_cast<int>(i)));
    }
    for (std::size_t i = 0; i < n; i += 5) set.add(joined("s", static_cast<int>(i)));
    EXPECT_FALSE(set.empty());
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(set.find(joined("s", static_cast<int>(i)))) << n << " " << i;
    EXPECT_FALSE(set.find(joined("s", static_cast<int>(n))));
    EXPECT_EQ(set.size(), n);
  }
}

// Asked for in turn, out of turn, again, and between strings it does not hold, with members
// at the arena's edges (a block filled exactly, one byte short and one past, and a string that
// takes a block of its own), second copies kept in the arena, and a table made anew: always
// the answer find gives.
TEST(StringSet, FindsItsMembersInTheirTurnAndOutOfIt) {
  const std::size_t block = StringSet::BLOCK;
  StringSet set;
  std::vector<std::string> members;
  // Each long one ends in what a string's record would be, that of "Q", which the set does not
  // hold: a look at the arena that misses a string's start finds it there.
  const auto keep = [&](std::string key, bool twice) {
    if (key.size() > 1000) key.replace(key.size() - 2, 2, "\x01Q");
    set.add(key);
    if (twice) set.add(key);
    members.push_back(std::move(key));
  };
  // Each string costs its length and three bytes for a length this large (one for short ones).
  keep("a", false);
  keep(std::string(block / 2, 'b'), true);  // the second copy is one past its block: the next
  keep("c", false);
  keep(std::string(block - 5, 'd'), false);  // with "e", fills a block exactly
  keep("e", false);
  keep("f", true);
  keep(std::string(block - 4, 'g'), false);  // one byte of its block left unused
  keep("h", false);
  keep(std::string(block + 1, 'i'), false);  // a block of its own
  keep("j", true);
  for (int i = 0; i < 40; ++i) keep(joined("k", i), i % 7 == 0);

  std::vector<std::size_t> forward(members.size()), backward, gapped, repeated;
  for (std::size_t i = 0; i < members.size(); ++i) forward[i] = i;
  backward.assign(forward.rbegin(), forward.rend());
  for (std::size_t i = 0; i < members.size(); i += 2) gapped.push_back(i);
  for (std::size_t i = 0; i < members.size(); ++i) repeated.insert(repeated.end(), {i, i, i / 2});
  struct Order {
    const char* name;
    const std::vector<std::size_t>& members;
  };
  for (const bool rebuilt : {false, true}) {
    if (rebuilt) set.reserve(10 * members.size());  // the arena in its order, the table anew
    for (const Order& order : {Order{"forward", forward}, Order{"backward", backward}, Order{"gapped", gapped},
                               Order{"repeated", repeated}}) {
      std::uint64_t last = StringSet::BEFORE_FIRST;
      for (const std::size_t i : order.members) {
        const std::string& key = members[i];
        ASSERT_TRUE(set.contains_in_turn(key, last)) << order.name << " " << i << " " << rebuilt;
        // The strings around it, asked for where the next member is due.
        for (const std::string& near : {key + "x", key.substr(0, key.size() - 1), key.substr(1), std::string("Q")}) {
          std::uint64_t probe = last;
          EXPECT_EQ(set.contains_in_turn(near, probe), set.find(near).has_value()) << order.name << " " << i;
        }
      }
      std::uint64_t last_one = StringSet::BEFORE_FIRST;
      EXPECT_FALSE(set.contains_in_turn("", last_one));
      EXPECT_FALSE(set.contains_in_turn("k40", last_one));
    }
  }
  StringSet empty;
  std::uint64_t none = StringSet::BEFORE_FIRST;
  EXPECT_FALSE(empty.contains_in_turn("a", none));
  EXPECT_FALSE(empty.contains_in_turn("", none));
}

TEST(ListedPaths, NamesAFileByItsPathsOneSpelling) {
  const struct {
    const char* listed;
    const char* walked;
    bool named;
  } cases[] = {
      {"a/b", "a/b", true},
      {"./a//b/.", "a/b", true},
      {"a/b", "./a/b", true},
      {"a/b", "a/c", false},
      {"a/b", "b", false},
      {"b", "a/b", false},
      {"ab/c", "a/bc", false},  // the same bytes, cut elsewhere
      {"a/bc", "ab/c", false},
      {"/a", "a", false},
      {"a", "/a", false},
      {"/a/b", "//a/b", true},
      {"a/../b", "b", false},  // through a link ".." leads elsewhere
      {"a/../b", "a/../b", true},
      {"x", "x/", true},
      // Paths that are their one spelling already, and those a byte away from it.
      {".a/b.", ".a/b.", true},
      {"..", "..", true},
      {"a/./b", "a/b", true},
      {"a/b", "a/./b", true},
      {"a/b", "a//b", true},
      {"a/b/.", "a/b", true},
      {".", "", true},
      {"/", "/", true},
      {"/.", "/", true},
      {"a/.b", "a/b", false},
  };
  for (const auto& c : cases) {
    ListedPaths paths;
    ListEntry entry;
    entry.path = c.listed;
    paths.add(entry);
    EXPECT_EQ(paths.names(c.walked), c.named) << c.listed << " as " << c.walked;
    EXPECT_EQ(paths.matched(), c.named ? 1U : 0U);
  }
}

// Room made ahead by where each entry stands in its list: none told, the list's size wrong
// either way (a list longer than memory, entries past its end), and told right, with as many
// entries as the first look ahead, one fewer and one more, and as many as the look after it.
TEST(ListedPaths, NamesEveryFileWhateverItsListsSizeSays) {
  const std::uint64_t first = ListedPaths::FIRST_LOOK_AHEAD;
  const std::uint64_t counts[] = {first - 1, first, first + 1, first * ListedPaths::AHEAD_MOST};
  const struct {
    std::uint64_t step, bytes;  // where each entry starts, and the list's size
  } hints[] = {{0, 0},
               {1, ~std::uint64_t{0}},
               {1, std::uint64_t{1} << 38},  // room for all would be terabytes
               {1000, 10},
               {10, 10 * first * ListedPaths::AHEAD_MOST}};
  for (const std::uint64_t count : counts)
    for (const auto& hint : hints) {
      ListedPaths paths;
      ListEntry entry;
      for (std::uint64_t i = 0; i < count; ++i) {
        entry.path = joined("d", static_cast<int>(i % 7), "/f", static_cast<int>(i));
        paths.add(entry, i * hint.step, hint.bytes);
      }
      const std::string shown =
          std::to_string(count) + " " + std::to_string(hint.step) + " " + std::to_string(hint.bytes);
      for (std::uint64_t i = 0; i < count; ++i)
        ASSERT_TRUE(paths.names(joined("d", static_cast<int>(i % 7), "/f", static_cast<int>(i)))) << shown << " " << i;
      EXPECT_FALSE(paths.names(joined("d", 0, "/f", static_cast<int>(count)))) << shown;
    }
}

// Many directories, so that a directory's place takes one, two and three bytes of a key, and
// entries that come back to a directory met before.
// A list large enough to be kept in parts, one byte short of that and one past it: entries
// whose paths fill a batch exactly, one byte short and one past, as many as fill one batch,
// one more, and enough to go round every part several times; a path listed again in another
// part; looked up in the list's order, backwards, and in another spelling.
TEST(ListedPaths, NamesEveryFileOfAListKeptInParts) {
  // A path of `length` bytes: in one of 37 directories, its name ending in the entry's number.
  const auto path_of = [](std::size_t i, std::size_t length) {
    std::string path = joined("d", static_cast<int>(10 + i % 37), "/f");
    const std::string number = std::to_string(i);
    path.append(length - path.size() - number.size(), '0');
    return path + number;
  };
  const std::size_t record = 8;  // a path's length, in front of it in a batch
  const std::uint64_t sizes[] = {ListedPaths::PARTS_FROM_BYTES - 1, ListedPaths::PARTS_FROM_BYTES,
                                 ListedPaths::PARTS_FROM_BYTES + 1};
  for (const std::uint64_t size : sizes)
    for (const std::size_t length :
         {ListedPaths::BATCH_BYTES / 1024 - record - 1, ListedPaths::BATCH_BYTES / 1024 - record,
          ListedPaths::BATCH_BYTES / 1024 - record + 1}) {
      const std::size_t batch = (ListedPaths::BATCH_BYTES + length + record - 1) / (length + record);
      for (const std::size_t count : {batch - 1, batch, batch + 1, 7 * ListedPaths::MOST_PARTS * batch + 1}) {
        const std::string shown = std::to_string(size) + " " + std::to_string(length) + " " + std::to_string(count);
        ListedPaths paths;
        ListEntry entry;
        for (std::size_t i = 0; i < count; ++i) {
          entry.path = path_of(i, length);
          paths.add(entry, i * (length + 10), size);
        }
        entry.path = path_of(0, length);  // once more, at the end
        paths.add(entry, count * (length + 10), size);
        for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(paths.names(path_of(i, length))) << shown << " " << i;
        for (std::size_t i = count; i-- > 0;) ASSERT_TRUE(paths.names(path_of(i, length))) << shown << " " << i;
        EXPECT_TRUE(paths.names("./" + path_of(count / 2, length))) << shown;
        EXPECT_FALSE(paths.names(path_of(count, length))) << shown;
        EXPECT_FALSE(paths.names(path_of(count + 37, length) + "x")) << shown;
        EXPECT_FALSE(paths.names(joined("e", 10, "/f", 0))) << shown;
        EXPECT_EQ(paths.matched(), 2 * count + 1) << shown;
      }
    }
}

TEST(ListedPaths, NamesEachFileOfManyDirectories) {
  ListedPaths paths;
  ListEntry entry;
  for (int round = 0; round < 2; ++round)
    for (int d = 0; d < 3000; ++d) {
      entry.path = joined("d", d, "/f", round);
      paths.add(entry);
    }
  for (int d = 0; d < 3000; ++d) {
    EXPECT_TRUE(paths.names(joined("d", d, "/f", 0))) << d;
    EXPECT_TRUE(paths.names(joined("d", d, "/f", 1))) << d;
    EXPECT_FALSE(paths.names(joined("d", d, "/f", 2))) << d;
    EXPECT_FALSE(paths.names(joined("d", d, "/"))) << d;
  }
  EXPECT_FALSE(paths.names("d3000/f0"));
  EXPECT_EQ(paths.matched(), 6000U);
}

}  // namespace
}  // namespace vordex
