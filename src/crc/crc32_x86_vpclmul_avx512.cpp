// CRC-32 by carry-less multiplication on 512-bit registers (VPCLMULQDQ with AVX-512):
// thirty-two 16-byte lanes in eight registers, 4096 bits forward per round.

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 headers pass deliberately undefined vectors as merge sources.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crc/crc32_internal.h"
#include "crc/crc32_x86_fold_wide.h"

namespace vordex {
namespace {

struct Avx512 {
  using Vector = __m512i;
  static Vector load(const unsigned char* p) { return _mm512_loadu_si512(p); }
  static Vector from_crc(std::uint32_t crc) { return _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))); }
  static Vector fold_in(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
  static Vector broadcast(FoldPair k) { return _mm512_broadcast_i32x4(pair_vector(k)); }
  // Written so that the XOR can land in the register that held acc, which saves a copy per
  // fold in the main loop.
  static Vector fold(Vector acc, Vector data, Vector k) {
    const __m512i h = _mm512_clmulepi64_epi128(acc, k, 0x00);
    acc = _mm512_clmulepi64_epi128(acc, k, 0x11);
    return _mm512_ternarylogic_epi64(acc, h, data, 0x96);  // acc ^ h ^ data
  }
  // The four lanes stand 384, 256, 128 and 0 bits before the end of the register.
  static __m128i to_128(Vector v) {
    constexpr FoldPair k384 = FOLD_PAIR<384>, k256 = FOLD_PAIR<256>, k128 = FOLD_PAIR<128>;
    const __m512i lanes =
        _mm512_set_epi64(0, 0, static_cast<long long>(k128.high_qword), static_cast<long long>(k128.low_qword),
                         static_cast<long long>(k256.high_qword), static_cast<long long>(k256.low_qword),
                         static_cast<long long>(k384.high_qword), static_cast<long long>(k384.low_qword));
    const __m512i t =
        _mm512_xor_si512(_mm512_clmulepi64_epi128(v, lanes, 0x00), _mm512_clmulepi64_epi128(v, lanes, 0x11));
    const __m256i t4 = _mm256_xor_si256(_mm512_castsi512_si256(t), _mm512_extracti64x4_epi64(t, 1));
    const __m128i x = _mm_xor_si128(_mm256_castsi256_si128(t4), _mm256_extracti128_si256(t4, 1));
    return _mm_xor_si128(x, _mm512_extracti32x4_epi32(v, 3));
  }
};

}  // namespace

std::uint32_t crc_update_vpclmul_avx512(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  return fold_wide<Avx512>(count, bytes, crc);
}

}  // namespace vordex
