// CRC-32 by carry-less multiplication on 512-bit registers (VPCLMULQDQ with AVX-512).
// Thirty-two 16-byte lanes in eight registers are folded side by side, 4096 bits forward per
// round: enough independent work to keep the multiplier busy while each fold waits on the last.

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 headers pass deliberately undefined vectors as merge sources.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crc/crc32_internal.h"
#include "crc/crc32_x86_fold.h"

namespace vordex {
namespace {

constexpr std::size_t REGISTERS = 8;
constexpr std::size_t ROUND_BYTES = 64 * REGISTERS;

__m512i pair_vector_512(FoldPair k) { return _mm512_broadcast_i32x4(pair_vector(k)); }

__m512i load_512(const unsigned char* p) { return _mm512_loadu_si512(p); }

// Written so that the XOR can land in the register that held acc, which saves a copy per
// fold in the main loop.
__m512i fold_512(__m512i acc, __m512i data, __m512i k) {
  const __m512i h = _mm512_clmulepi64_epi128(acc, k, 0x00);
  acc = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(acc, h, data, 0x96);  // acc ^ h ^ data
}

}  // namespace

std::uint32_t crc_update_vpclmul_avx512(std::size_t count, const unsigned char* bytes,
                                        std::uint32_t crc) {
  if (count < ROUND_BYTES) return crc_update_pclmul(count, bytes, crc);

  __m512i z[REGISTERS];
  z[0] = _mm512_xor_si512(load_512(bytes),
                          _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  for (std::size_t i = 1; i < REGISTERS; ++i) z[i] = load_512(bytes + 64 * i);
  bytes += ROUND_BYTES;
  count -= ROUND_BYTES;

  const __m512i k_round = pair_vector_512(fold_pair(8 * ROUND_BYTES));
  while (count >= ROUND_BYTES) {
    for (std::size_t i = 0; i < REGISTERS; ++i) z[i] = fold_512(z[i], load_512(bytes + 64 * i), k_round);
    bytes += ROUND_BYTES;
    count -= ROUND_BYTES;
  }

  const __m512i k512 = pair_vector_512(fold_pair(512));
  __m512i z0 = z[0];
  for (std::size_t i = 1; i < REGISTERS; ++i) z0 = fold_512(z0, z[i], k512);
  while (count >= 64) {
    z0 = fold_512(z0, load_512(bytes), k512);
    bytes += 64;
    count -= 64;
  }

  // The four lanes stand 384, 256, 128 and 0 bits before the end of the register.
  const FoldPair k384 = fold_pair(384), k256 = fold_pair(256), k128 = fold_pair(128);
  const __m512i lanes = _mm512_set_epi64(
      0, 0, static_cast<long long>(k128.high_qword), static_cast<long long>(k128.low_qword),
      static_cast<long long>(k256.high_qword), static_cast<long long>(k256.low_qword),
      static_cast<long long>(k384.high_qword), static_cast<long long>(k384.low_qword));
  __m512i t = _mm512_xor_si512(_mm512_clmulepi64_epi128(z0, lanes, 0x00),
                               _mm512_clmulepi64_epi128(z0, lanes, 0x11));
  __m256i t4 = _mm256_xor_si256(_mm512_castsi512_si256(t), _mm512_extracti64x4_epi64(t, 1));
  __m128i x = _mm_xor_si128(_mm256_castsi256_si128(t4), _mm256_extracti128_si256(t4, 1));
  x = _mm_xor_si128(x, _mm512_extracti32x4_epi32(z0, 3));

  return finish_128(x, bytes, count);
}

}  // namespace vordex
