/*
 * Checks the conversion between UTF-16 names and WTF-8 bytes in both directions, and that
 * malformed bytes give nullopt instead of a replacement character.
 */
#include "platform/wtf8.h"

#include <gtest/gtest.h>

namespace vordex::os {
namespace {

TEST(Wtf8, NamesRoundTrip) {
  // A lone surrogate takes the plain three-byte form: 0xD800 splits into 1101, 100000 and 000000,
  // giving ED A0 80.
  const struct {
    std::u16string name;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u"abc.TXT", "abc.TXT"},
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},                                               // outside the BMP: one pair
      {std::u16string{char16_t{0xD800}, u'x'}, "\xed\xa0\x80x"},                         // a lead alone
      {std::u16string{u'x', char16_t{0xDFFF}}, "x\xed\xbf\xbf"},                         // a trail alone
      {std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, "\xed\xb0\x80\xed\xa0\x80"},  // reversed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wtf8_from_utf16(c.name), c.bytes) << c.bytes;
    EXPECT_EQ(utf16_from_wtf8(c.bytes), c.name) << c.bytes;
  }
}

TEST(Wtf8, BytesThatNoNameMakes) {
  // Overlong forms must fail, since C0 AF would otherwise decode to 0x2F, a slash; F4 90 80 80
  // would be 0x110000, one past the last code point.
  for (const std::string bytes : {"\x80", "a\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                                  "\xe9t\xe9", "\xc3(", "\xff"})
    EXPECT_EQ(utf16_from_wtf8(bytes), std::nullopt) << testing::PrintToString(bytes);
}

}  // namespace
}  // namespace vordex::os
