#include "crclist/walk_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vordex {
namespace {

TEST(WalkRules, GlobMatchesAsShellsDo) {
  const struct {
    const char* pattern;
    std::string text;
    bool fold_case, matches;
  } cases[] = {
      {"*.o", "main.o", false, true},
      {"*.o", "main.c", false, false},
      {"*.o", ".o", false, true},
      {"*", "", false, true},
      {"?", "", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      // A character is a whole UTF-8 sequence, and a byte that starts none is one.
      {"a?c",
       "a\xc3\xa9"
       "c",
       false, true},
      {"a??c",
       "a\xc3\xa9"
       "c",
       false, false},
      {"a?c",
       "a\xff"
       "c",
       false, true},
      {"[ab]x", "bx", false, true},
      {"[ab]x", "cx", false, false},
      {"[!ab]x", "cx", false, true},
      {"[^ab]x", "ax", false, false},
      {"[a-c]", "b", false, true},
      {"[a-c]", "d", false, false},
      {"[]]", "]", false, true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", false, true},
      {"[ab", "[ab", false, true},  // no closing bracket: characters of their own
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
      // `*` and `?` stay in a component, `**` does not.
      {"a*b", "a/b", false, false},
      {"a?b", "a/b", false, false},
      {"a**b", "a/x/b", false, true},
      {"a/*/b", "a/x/b", false, true},
      {"a/*/b", "a/x/y/b", false, false},
      {"a/**/b", "a/x/y/b", false, true},
      {"[/]", "/", false, false},
      // Case: folded only when asked, ASCII letters only.
      {"*.JPG", "a.jpg", false, false},
      {"*.JPG", "a.jpg", true, true},
      {"[A-C]", "b", true, true},
      {"\xc3\x89", "\xc3\xa9", true, false},
      // Runs that would take exponential time tried one way after another.
      {"*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false, false},
      {"**a**a**a**a**a**a**b", std::string(200, 'a') + "/c", false, false},
      {"**a**a**a**a**a**a**b", std::string(200, 'a') + "/b", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_matches(c.pattern, c.text, c.fold_case), c.matches) << c.pattern << " against " << c.text;
}

TEST(WalkRules, ExcludedByNameOrByPath) {
  const struct {
    std::vector<std::string> patterns;
    const char* path;
    bool is_directory, left_out;
  } cases[] = {
      {{}, "a", false, false},
      // Without a separator: the name, at any depth.
      {{"*.o"}, "x.o", false, true},
      {{"*.o"}, "src/deep/x.o", false, true},
      {{"src"}, "lib/src", true, true},
      {{"src"}, "src/x", false, false},  // the walk never comes to it: src itself is left out
      // With one: a run of the last components, or anchored at the top by a leading one.
      {{"sub/cache"}, "sub/cache", true, true},
      {{"sub/cache"}, "a/sub/cache", true, true},
      {{"sub/cache"}, "asub/cache", true, false},
      {{"/cache"}, "cache", true, true},
      {{"/cache"}, "sub/cache", true, false},
      {{"/sub/*.o"}, "sub/x.o", false, true},
      {{"/sub/*.o"}, "sub/deep/x.o", false, false},
      // Ending in one: directories only, also once anchored.
      {{"cache/"}, "cache", true, true},
      {{"cache/"}, "cache", false, false},
      {{"/cache/"}, "sub/cache", true, false},
      {{"/"}, "a", true, false},
      // Any of several.
      {{"*.o", "*.tmp"}, "a.tmp", false, true},
      {{"*.o", "*.tmp"}, "a.c", false, false},
  };
  for (const auto& c : cases) {
    const WalkRules rules{.excludes = c.patterns};
    EXPECT_EQ(excluded(rules, c.path, c.is_directory, false), c.left_out)
        << testing::PrintToString(c.patterns) << " " << c.path << (c.is_directory ? "/" : "");
  }
}

}  // namespace
}  // namespace vordex
