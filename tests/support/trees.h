// Trees for the tests that compare whole runs: random ones, and ones shaped to reach every way
// the walk reads directories.
#pragma once

#include <string>

namespace vordex::test {

// A random tree below root: files of many sizes, hidden names, links to files, directories
// and ancestors, FIFOs, files and directories nobody may read, odd names; with `dangling`,
// a dangling link somewhere, which a build reports and goes past.
void make_tree(const std::string& root, unsigned seed, bool dangling);
// Changes some of the files a list names and removes others, so that a check finds
// mismatches and gaps. `cwd` is where the list's paths start.
void damage(const std::string& list_text, const std::string& cwd, unsigned seed);
// Deeper than the levels a walk keeps open, with loops and links to directories.
void make_deep(const std::string& root);
// Directories wider than one window of entries, below the top.
void make_wide(const std::string& top);
// Many directories of one file each, so that every waiting file holds a directory of its own.
void make_sparse(const std::string& root);

}  // namespace vordex::test
