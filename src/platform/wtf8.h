// UTF-16 as Windows names files, and the bytes the rest of the program sees. A Windows name
// may hold a surrogate that has no partner; WTF-8 writes that one as UTF-8 would write any
// code point of its value, so that every name survives the trip to bytes and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vordex::os {

std::string wtf8_from_utf16(std::u16string_view text);
// Empty if bytes is no WTF-8 (a stray or missing continuation byte, an overlong form, a code
// point past U+10FFFF): such bytes were not made from a name, so their reading is not ours.
std::optional<std::u16string> utf16_from_wtf8(std::string_view bytes);

}  // namespace vordex::os
