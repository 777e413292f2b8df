// Which entries a walk of a tree takes: the rules the command line sets (--hidden,
// --no-follow, --exclude), decided from an entry's name and path alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vordex {

struct WalkRules {
  bool hidden = false;                // names that begin with a dot are taken like any other
  bool no_follow = false;             // a symbolic link is skipped, not taken as what it leads to
  std::vector<std::string> excludes;  // --exclude patterns, as given
};

// Whether a shell pattern matches all of text: `*` any run of characters but the separator,
// `**` any run at all, `?` one character but the separator, `[...]` one of a set (`!` or `^`
// first: one not of it; `a-z` a range), `\` the next character itself. A character is a whole
// UTF-8 sequence. The separator is `/`; fold_case: ASCII letters match either case.
bool glob_matches(std::string_view pattern, std::string_view text, bool fold_case);

// Whether an entry is left out of the walk, neither listed nor entered: `path` is the entry's
// path below the walk's top (components joined by `/`), `is_directory` whether it is known to
// be one. A pattern without `/` is matched against the name; one with `/` against the path,
// anchored at the top when it begins with `/` and otherwise against any run of the path's last
// components; one that ends in `/` matches directories only.
bool excluded(const WalkRules& rules, std::string_view path, bool is_directory, bool fold_case);

// Whether a pattern matches directories only, whatever an entry's name: such a pattern is
// decided once the entry's kind is known.
bool matches_directories_only(std::string_view pattern);

}  // namespace vordex
