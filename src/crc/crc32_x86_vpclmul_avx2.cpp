// CRC-32 by carry-less multiplication on 256-bit registers (VPCLMULQDQ with AVX2), for CPUs
// that have the wide carry-less multiply but not AVX-512. Sixteen 16-byte lanes in eight
// registers are folded side by side, 2048 bits forward per round.

#include "crc/crc32_internal.h"
#include "crc/crc32_x86_fold.h"

namespace vordex {
namespace {

constexpr std::size_t REGISTERS = 8;
constexpr std::size_t ROUND_BYTES = 32 * REGISTERS;

__m256i pair_vector_256(FoldPair k) { return _mm256_broadcastsi128_si256(pair_vector(k)); }

__m256i load_256(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__m256i fold_256(__m256i acc, __m256i data, __m256i k) {
  const __m256i h = _mm256_clmulepi64_epi128(acc, k, 0x00);
  acc = _mm256_clmulepi64_epi128(acc, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(acc, data), h);
}

}  // namespace

std::uint32_t crc_update_vpclmul_avx2(std::size_t count, const unsigned char* bytes,
                                      std::uint32_t crc) {
  if (count < ROUND_BYTES) return crc_update_pclmul(count, bytes, crc);

  __m256i y[REGISTERS];
  y[0] = _mm256_xor_si256(load_256(bytes),
                          _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
  for (std::size_t i = 1; i < REGISTERS; ++i) y[i] = load_256(bytes + 32 * i);
  bytes += ROUND_BYTES;
  count -= ROUND_BYTES;

  const __m256i k_round = pair_vector_256(fold_pair(8 * ROUND_BYTES));
  while (count >= ROUND_BYTES) {
    for (std::size_t i = 0; i < REGISTERS; ++i) y[i] = fold_256(y[i], load_256(bytes + 32 * i), k_round);
    bytes += ROUND_BYTES;
    count -= ROUND_BYTES;
  }

  const __m256i k256 = pair_vector_256(fold_pair(256));
  __m256i y0 = y[0];
  for (std::size_t i = 1; i < REGISTERS; ++i) y0 = fold_256(y0, y[i], k256);
  while (count >= 32) {
    y0 = fold_256(y0, load_256(bytes), k256);
    bytes += 32;
    count -= 32;
  }

  const __m128i k128 = pair_vector(fold_pair(128));
  return finish_128(fold_128(_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1), k128),
                    bytes, count);
}

}  // namespace vordex
