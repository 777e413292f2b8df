// Carry-less folding for the x86 implementations; included only by files built with
// PCLMULQDQ enabled. Everything here has internal linkage on purpose: each file compiles it
// with its own instruction set, and no copy may stand in for another at link time.
//
// Notation: rev64(F) is the 64-bit word whose bit i is the coefficient of x^(63-i) of F; a
// reflected CRC register is rev32 of its polynomial, and a 16-byte block loaded little-endian
// is rev128 of the block's polynomial. Multiplying two rev64 words carry-lessly gives
// rev128(F * G * x): the product's bits land one place lower than a reflected product would,
// so each constant below carries one power of x less than the mathematics asks for.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "crc/crc32.h"
#include "crc/crc32_internal.h"

namespace vordex {
namespace {

// Every constant derived below is used only through a constexpr variable, so it is computed
// while compiling, never per call, whatever the compiler's appetite for folding long loops.

// x^n mod P as a reflected 32-bit register: x^0 is bit 31.
constexpr std::uint32_t x_pow_mod(unsigned n) {
  std::uint32_t r = 0x80000000u;
  for (unsigned i = 0; i < n; ++i) r = times_x(r);
  return r;
}

// rev64 of a polynomial of degree below 32, given as a reflected register.
constexpr std::uint64_t rev64_of(std::uint32_t reflected) { return static_cast<std::uint64_t>(reflected) << 32; }

// A block B = H*x^64 + L standing `distance` bits before the end of the data contributes
// H*x^(distance+64) + L*x^distance; folding replaces those powers by their remainders, which
// leaves a 96-bit value that can be XORed into the block `distance` bits further on.
struct FoldPair {
  std::uint64_t low_qword;   // multiplies H, held in the low qword of the register
  std::uint64_t high_qword;  // multiplies L
};
constexpr FoldPair fold_pair(unsigned distance) {
  return {rev64_of(x_pow_mod(distance + 63)), rev64_of(x_pow_mod(distance - 1))};
}
template <unsigned DISTANCE>
constexpr FoldPair FOLD_PAIR = fold_pair(DISTANCE);

// Barrett's constants: mu = floor(x^64 / P) and P itself, each as 33 reflected bits (bit j is
// the coefficient of x^(32-j)), so that a 32-bit register times either lands aligned in 64 bits.
constexpr std::uint64_t reverse_bits(std::uint64_t v, unsigned width) {
  std::uint64_t r = 0;
  for (unsigned i = 0; i < width; ++i) r |= ((v >> i) & 1u) << (width - 1 - i);
  return r;
}
constexpr std::uint64_t normal_poly() {  // P with x^32, highest power as bit 32
  return (reverse_bits(CRC32_POLY, 32)) | (std::uint64_t{1} << 32);
}
constexpr std::uint64_t barrett_mu() {  // polynomial long division of x^64 by P
  const std::uint64_t p = normal_poly();
  // The first step, at x^64, leaves a remainder that fits in 64 bits.
  std::uint64_t quotient = std::uint64_t{1} << 32;
  std::uint64_t rem = (p & 0xFFFFFFFFu) << 32;
  for (int deg = 63; deg >= 32; --deg) {
    if ((rem >> deg) & 1) {
      rem ^= p << (deg - 32);
      quotient |= std::uint64_t{1} << (deg - 32);
    }
  }
  return quotient;
}
constexpr std::uint64_t barrett_mu33() { return reverse_bits(barrett_mu(), 33); }
constexpr std::uint64_t poly33() { return reverse_bits(normal_poly(), 33); }

inline __m128i pair_vector(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.high_qword), static_cast<long long>(k.low_qword));
}

inline __m128i fold_128(__m128i acc, __m128i data, __m128i k) {
  const __m128i h = _mm_clmulepi64_si128(acc, k, 0x00);
  acc = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(acc, data), h);
}

inline __m128i load_128(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The register value R*x^32 mod P of the 128-bit remainder R = H*x^64 + L.
inline std::uint32_t reduce_128(__m128i r) {
  // H*x^96 + L*x^32, with x^96 replaced by its remainder: a value W of degree below 96.
  constexpr std::uint64_t X95 = rev64_of(x_pow_mod(95));
  const __m128i k95 = _mm_set_epi64x(0, static_cast<long long>(X95));
  __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(r, k95, 0x00), _mm_slli_si128(_mm_srli_si128(r, 8), 4));
  // The top 32 coefficients of W times x^64, replaced likewise: degree below 64.
  constexpr std::uint64_t X63 = rev64_of(x_pow_mod(63));
  const __m128i k63 = _mm_set_epi64x(0, static_cast<long long>(X63));
  __m128i w2 = _mm_xor_si128(_mm_clmulepi64_si128(w, k63, 0x00), w);
  // Barrett: the quotient by P comes from the top half times mu, and the remainder is what
  // subtracting quotient times P leaves in the bottom half.
  constexpr std::uint64_t POLY = poly33(), MU = barrett_mu33();
  const __m128i consts = _mm_set_epi64x(static_cast<long long>(POLY), static_cast<long long>(MU));
  __m128i v = _mm_srli_si128(w2, 8);  // rev64 of the 64-bit value, in the low qword
  __m128i top = _mm_and_si128(v, _mm_set_epi64x(0, 0xFFFFFFFF));
  __m128i q = _mm_and_si128(_mm_clmulepi64_si128(top, consts, 0x00), _mm_set_epi64x(0, 0xFFFFFFFF));
  __m128i qp = _mm_clmulepi64_si128(q, consts, 0x10);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(v, qp), 1));
}

// Folds the remaining whole 16-byte blocks into x, reduces it, and runs the table over the
// last few bytes: how every x86 implementation ends.
inline std::uint32_t finish_128(__m128i x, const unsigned char* bytes, std::size_t count) {
  const __m128i k128 = pair_vector(FOLD_PAIR<128>);
  for (; count >= 16; bytes += 16, count -= 16) x = fold_128(x, load_128(bytes), k128);
  return crc_update_slice16(count, bytes, reduce_128(x));
}

}  // namespace
}  // namespace vordex
