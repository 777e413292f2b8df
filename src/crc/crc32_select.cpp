// Chooses crc_update's implementation once per process: the first available in the list.

#include <algorithm>
#include <iterator>

#include "crc/crc32.h"
#include "crc/crc32_internal.h"
#include "platform/cpu.h"

namespace vordex {
namespace {

bool always() { return true; }

// slice16 is available everywhere, so choose() never gets as far as bytewise, and an entry added
// after slice16 would never be chosen either. On an x86 build where has_vpclmul_avx512 is false
// and has_vpclmul_avx2 true, the second entry wins.
constexpr CrcImplementation IMPLEMENTATIONS[] = {
#if defined(VORDEX_X86)
    {"vpclmul-avx512", cpu::has_vpclmul_avx512, crc_update_vpclmul_avx512},
    {"vpclmul-avx2", cpu::has_vpclmul_avx2, crc_update_vpclmul_avx2},
    {"pclmul", cpu::has_pclmul, crc_update_pclmul},
#endif
#if defined(VORDEX_ARM)
    {"arm-crc32", cpu::has_arm_crc32, crc_update_arm},
#endif
    {"slice16", always, crc_update_slice16},
    {"bytewise", always, crc_update_bytewise},
};

const CrcImplementation& choose() {
  const auto* best = std::find_if(std::begin(IMPLEMENTATIONS), std::end(IMPLEMENTATIONS),
                                  [](const CrcImplementation& impl) { return impl.available(); });
  return best != std::end(IMPLEMENTATIONS) ? *best : IMPLEMENTATIONS[std::size(IMPLEMENTATIONS) - 1];
}

}  // namespace

std::span<const CrcImplementation> crc_implementations() { return IMPLEMENTATIONS; }

const CrcImplementation& selected_crc_implementation() {
  // The CPU is probed on the first call only; threads that arrive together wait for that one
  // initialisation.
  static const CrcImplementation& chosen = choose();
  return chosen;
}

std::uint32_t crc_update(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  // Holds the function pointer itself, so later calls skip the selection.
  static const CrcUpdateFn update = selected_crc_implementation().update;
  return update(count, bytes, crc);
}

}  // namespace vordex
