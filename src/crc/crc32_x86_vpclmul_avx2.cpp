// CRC-32 by carry-less multiplication on 256-bit registers (VPCLMULQDQ with AVX2), for CPUs
// that have the wide carry-less multiply but not AVX-512: sixteen 16-byte lanes in eight
// registers, 2048 bits forward per round.

#include "crc/crc32_internal.h"
#include "crc/crc32_x86_fold_wide.h"

namespace vordex {
namespace {

struct Avx2 {
  using Vector = __m256i;
  static Vector load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Vector from_crc(std::uint32_t crc) { return _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))); }
  static Vector fold_in(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
  static Vector broadcast(FoldPair k) { return _mm256_broadcastsi128_si256(pair_vector(k)); }
  static Vector fold(Vector acc, Vector data, Vector k) {
    const __m256i h = _mm256_clmulepi64_epi128(acc, k, 0x00);
    acc = _mm256_clmulepi64_epi128(acc, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(acc, data), h);
  }
  static __m128i to_128(Vector v) {
    return fold_128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1), pair_vector(FOLD_PAIR<128>));
  }
};

}  // namespace

std::uint32_t crc_update_vpclmul_avx2(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  return fold_wide<Avx2>(count, bytes, crc);
}

}  // namespace vordex
