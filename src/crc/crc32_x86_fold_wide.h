// The folding loop on registers wider than 128 bits, written once for every width. Each
// instruction set's file describes its register in a small struct and instantiates
// fold_wide with it under its own compile flags; like crc32_x86_fold.h, everything here has
// internal linkage, so no instantiation can stand in for another at link time.
//
// The register struct W provides:
//   Vector                        the register type, a whole number of 16-byte lanes
//   load(p)                       the register's width of bytes from p, unaligned
//   from_crc(crc)                 a register holding crc in its lowest 32 bits, zero above
//   fold_in(a, b)                 a XOR b
//   broadcast(pair)               the fold pair in every lane
//   fold(acc, data, k)            each lane of acc folded by k's distance onto data's lane
//   to_128(v)                     the lanes folded into one 128-bit remainder
#pragma once

#include "crc/crc32_x86_fold.h"

namespace vordex {
namespace {

template <typename W>
std::uint32_t fold_wide(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  // Eight registers side by side: enough independent work to keep the multiplier busy while
  // each fold waits on the last.
  static constexpr std::size_t WIDE_REGISTERS = 8;
  using Vector = typename W::Vector;
  static constexpr std::size_t WIDTH = sizeof(Vector);
  static constexpr std::size_t ROUND_BYTES = WIDTH * WIDE_REGISTERS;
  if (count < ROUND_BYTES) return crc_update_pclmul(count, bytes, crc);

  // The register joins the data as if XORed into its first four bytes.
  Vector v[WIDE_REGISTERS];
  v[0] = W::fold_in(W::load(bytes), W::from_crc(crc));
  for (std::size_t i = 1; i < WIDE_REGISTERS; ++i) v[i] = W::load(bytes + WIDTH * i);
  bytes += ROUND_BYTES;
  count -= ROUND_BYTES;

  const Vector k_round = W::broadcast(FOLD_PAIR<8 * ROUND_BYTES>);
  while (count >= ROUND_BYTES) {
    for (std::size_t i = 0; i < WIDE_REGISTERS; ++i) v[i] = W::fold(v[i], W::load(bytes + WIDTH * i), k_round);
    bytes += ROUND_BYTES;
    count -= ROUND_BYTES;
  }

  const Vector k_width = W::broadcast(FOLD_PAIR<8 * WIDTH>);
  Vector acc = v[0];
  for (std::size_t i = 1; i < WIDE_REGISTERS; ++i) acc = W::fold(acc, v[i], k_width);
  for (; count >= WIDTH; bytes += WIDTH, count -= WIDTH) acc = W::fold(acc, W::load(bytes), k_width);

  return finish_128(W::to_128(acc), bytes, count);
}

}  // namespace
}  // namespace vordex
