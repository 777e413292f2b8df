// CRC-32 by carry-less multiplication on 128-bit registers (PCLMULQDQ with SSE4.1).
// Four blocks of 16 bytes are folded side by side, each 512 bits forward per round.

#include "crc/crc32_internal.h"
#include "crc/crc32_x86_fold.h"

namespace vordex {

std::uint32_t crc_update_pclmul(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  if (count < 64) return crc_update_slice16(count, bytes, crc);

  // The register joins the data as if XORed into its first four bytes.
  __m128i x0 = _mm_xor_si128(load_128(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load_128(bytes + 16);
  __m128i x2 = load_128(bytes + 32);
  __m128i x3 = load_128(bytes + 48);
  bytes += 64;
  count -= 64;

  const __m128i k512 = pair_vector(FOLD_PAIR<512>);
  while (count >= 64) {
    x0 = fold_128(x0, load_128(bytes), k512);
    x1 = fold_128(x1, load_128(bytes + 16), k512);
    x2 = fold_128(x2, load_128(bytes + 32), k512);
    x3 = fold_128(x3, load_128(bytes + 48), k512);
    bytes += 64;
    count -= 64;
  }

  const __m128i k128 = pair_vector(FOLD_PAIR<128>);
  return finish_128(fold_128(fold_128(fold_128(x0, x1, k128), x2, k128), x3, k128), bytes, count);
}

}  // namespace vordex
