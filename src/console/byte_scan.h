// Finding the few bytes of a path that a console line or a list writes otherwise, eight bytes
// at a time: the main thread looks at every byte of every path twice, and most paths have
// none of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vordex {

// Where text first has a byte below `below` (at most 0x80) or equal to `also`; text.size()
// if nowhere.
inline std::size_t find_byte_below_or(std::string_view text, unsigned char below, unsigned char also) {
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGHS = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t same = word ^ (ONES * also);
    // A byte's high bit survives (b - n) & ~b only if b < n, for n up to 0x80; a borrow can
    // mark a byte past a real one, but never a word that has none.
    if ((((word - ONES * below) & ~word) | ((same - ONES) & ~same)) & HIGHS) break;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < below || b == also) return i;
  }
  return text.size();
}

}  // namespace vordex
