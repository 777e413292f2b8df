// Writing a list through the list writer entry by entry, with its bounds checked after each.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vordex::test {

// The smallest entry: eight digits, a blank, a one-byte path and the line end.
inline constexpr std::size_t SMALLEST_ENTRY = 11;

// Writes a new list at path of entries of these sizes (each at least SMALLEST_ENTRY), and
// checks after each entry that the writer's buffer holds no more than its size, that the file
// ends on an entry, and that the pending entries after the first stay within one page; then
// that the finished file holds exactly the entries. Returns the first fault found, or "".
std::string write_checked_list(const std::string& path, const std::vector<std::size_t>& sizes);

}  // namespace vordex::test
