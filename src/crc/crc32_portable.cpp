// Portable CRC-32.
//
// The checksum is the remainder of the message, read as a polynomial over GF(2) with the first
// byte's lowest bit as the highest power and multiplied by x^32, divided by the generator
// P(x) = x^32 + x^26 + ... + 1. In this "reflected" bit order the register's bit 0 holds the
// highest power, so multiplying by x is a right shift, and reducing the x^32 that falls out is
// an XOR with CRC32_POLY (P without its x^32 term, bit-reversed). Feeding a byte b into
// register c gives (c ^ b) times x^8 modulo P, which is c >> 8 XOR the remainder of the low
// byte times x^8: crc_table holds that remainder for each of the 256 low bytes.
//
// The register is linear in its input, so the register of A then B is A's register carried
// past B's length, times x^(8 * |B|) modulo P, XOR B's register started from 0. crc_shift
// does the carrying, by repeated squaring of x modulo P.
//
// Slicing by 16 applies the same rule to 16 bytes at once: byte i of a block is still 15 - i
// bytes from the block's end, so its contribution is its crc_table entry multiplied by
// x^(8 * (15 - i)) modulo P. slice_table[k] holds the entries already advanced by k bytes, and
// a block costs 16 independent lookups instead of a chain of 16 dependent ones.

#include <array>

#include "crc/crc32.h"
#include "crc/crc32_internal.h"

namespace vordex {

constinit const std::array<std::uint32_t, 256> crc_table = build_crc_table();

namespace {

using SliceTable = std::array<std::array<std::uint32_t, 256>, 16>;

consteval SliceTable build_slice_table() {
  SliceTable t{};
  t[0] = build_crc_table();
  for (std::size_t k = 1; k < 16; ++k)
    for (std::size_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  return t;
}

constinit const SliceTable slice_table = build_slice_table();

std::uint32_t load_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// a * b modulo P, both reflected: bit 31 is x^0.
std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = times_x(b);
  }
  return product;
}

}  // namespace

std::uint32_t crc_shift(std::uint32_t crc, std::uint64_t bytes) {
  std::uint32_t power = 0x80000000u >> 8;  // x^8: one byte
  for (; bytes != 0; bytes >>= 1, power = multiply_mod(power, power))
    if (bytes & 1) crc = multiply_mod(crc, power);
  return crc;
}

std::uint32_t crc_update_bytewise(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  for (std::size_t i = 0; i < count; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint32_t crc_update_slice16(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  const auto& t = slice_table;
  while (count >= 16) {
    std::uint32_t a = load_le32(bytes) ^ crc;
    std::uint32_t b = load_le32(bytes + 4);
    std::uint32_t c = load_le32(bytes + 8);
    std::uint32_t d = load_le32(bytes + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][b & 0xFF] ^
          t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^
          t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^
          t[0][d >> 24];
    bytes += 16;
    count -= 16;
  }
  // The few bytes left, which every file's end has (the folding paths end here too), as
  // eight and then four at once rather than one dependent lookup after another.
  if (count >= 8) {
    std::uint32_t a = load_le32(bytes) ^ crc;
    std::uint32_t b = load_le32(bytes + 4);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
          t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    bytes += 8;
    count -= 8;
  }
  if (count >= 4) {
    std::uint32_t a = load_le32(bytes) ^ crc;
    crc = t[3][a & 0xFF] ^ t[2][(a >> 8) & 0xFF] ^ t[1][(a >> 16) & 0xFF] ^ t[0][a >> 24];
    bytes += 4;
    count -= 4;
  }
  return crc_update_bytewise(count, bytes, crc);
}

}  // namespace vordex
