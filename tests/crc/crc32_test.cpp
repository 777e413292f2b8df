/*
 * Holds the CRC-32 update functions to one reference, the bytewise one, which is itself pinned by
 * known table entries and known checksums. The parameterized tests run once for each entry of the
 * implementation table and compare raw registers; the bytewise entry is there compared with
 * itself, so for it the fixed vectors carry the proof. Separate tests cover the joining of partial
 * registers, the table's order and the choice made from it, and whether detection agrees with the
 * kernel. Random input comes from fixed seeds, so a failure repeats.
 */
#include "crc/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crc/crc32_internal.h"

namespace vordex {

// Names the implementation in test output, instead of dumping its bytes.
void PrintTo(const CrcImplementation& impl, std::ostream* os) { *os << impl.name; }

namespace {

// The update functions take and return the raw register, so the starting all-ones value and the
// final inversion are applied here. Empty input therefore gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
std::uint32_t crc_of(CrcUpdateFn update, std::string_view s) {
  return update(s.size(), reinterpret_cast<const unsigned char*>(s.data()), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(gen());
  return v;
}

class CrcImplementations : public testing::TestWithParam<CrcImplementation> {
 protected:
  // A skip in SetUp keeps the test body from running, so an engine's instructions are not executed
  // on a CPU that would fault on them.
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " needs what this CPU lacks";
  }
  std::uint32_t update(std::size_t n, const unsigned char* p, std::uint32_t crc) {
    return GetParam().update(n, p, crc);
  }
};

TEST(CrcTable, IsTheStandardReflectedTable) {
  EXPECT_EQ(crc_table[0], 0x00000000u);
  EXPECT_EQ(crc_table[1], 0x77073096u);
  // Index 128 yields the reflected polynomial itself: seven shifts bring 0x80 down to 1, and the
  // eighth shifts that bit out and XORs the polynomial in.
  EXPECT_EQ(crc_table[128], 0xEDB88320u);
  EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
}

// The tail is computed from a zero register, and the head's register is moved on by the tail's
// length before the two are XORed. Splits 0 and 70000 make one part empty; at 70000 the shift is
// by zero bytes and must return the head unchanged.
TEST(CrcShift, JoinsTheRegistersOfParts) {
  const auto data = random_bytes(70000, 5);
  for (std::size_t split : {0u, 1u, 7u, 512u, 4096u, 69999u, 70000u}) {
    const std::uint32_t start = 0xFFFFFFFFu;
    const std::uint32_t head = crc_update_bytewise(split, data.data(), start);
    const std::uint32_t tail = crc_update_bytewise(data.size() - split, data.data() + split, 0);
    EXPECT_EQ(crc_shift(head, data.size() - split) ^ tail, crc_update_bytewise(data.size(), data.data(), start))
        << "split at " << split;
  }
}

// The order the selector must prefer, fastest first, as the benchmarks measure it; stated here
// rather than read from the table under test.
constexpr std::string_view FASTEST_FIRST[] = {"vpclmul-avx512", "vpclmul-avx2", "pclmul",
                                              "arm-crc32",      "slice16",      "bytewise"};

// Null means the table has no entry of that name; the selector test then has nothing to compare
// and goes on.
const CrcImplementation* find_implementation(std::string_view name) {
  for (const CrcImplementation& impl : crc_implementations())
    if (impl.name == name) return &impl;
  return nullptr;
}

TEST(CrcSelect, TheTableListsFastestFirst) {
  const auto table = crc_implementations();
  // The rank only moves forward, passing over names the table lacks. Were slice16 listed before
  // pclmul, the rank would stop at 4 and then run to 6 looking for pclmul, failing there and at
  // each later entry.
  std::size_t rank = 0;
  for (const CrcImplementation& impl : table) {
    while (rank < std::size(FASTEST_FIRST) && FASTEST_FIRST[rank] != impl.name) ++rank;
    EXPECT_LT(rank, std::size(FASTEST_FIRST)) << impl.name << " is out of order or unknown";
  }
  EXPECT_STREQ(table.back().name, "bytewise");
}

TEST(CrcSelect, ChoosesTheFastestAvailableAndItIsRight) {
  const CrcImplementation& chosen = selected_crc_implementation();
  EXPECT_TRUE(chosen.available()) << chosen.name;
  // Only the names ahead of the chosen one are looked at: each must be absent from the table or
  // unavailable on this CPU.
  for (std::string_view name : FASTEST_FIRST) {
    if (name == chosen.name) break;
    const CrcImplementation* faster = find_implementation(name);
    if (faster != nullptr) {
      EXPECT_FALSE(faster->available()) << name << " is faster than " << chosen.name;
    }
  }
  const auto data = random_bytes(100000, 6);
  const std::uint32_t reference = crc_update_bytewise(data.size(), data.data(), 0xFFFFFFFFu);
  EXPECT_EQ(chosen.update(data.size(), data.data(), 0xFFFFFFFFu), reference);
  EXPECT_EQ(crc_update(data.size(), data.data(), 0xFFFFFFFFu), reference);
}

TEST_P(CrcImplementations, PublishedVectors) {
  const struct {
    std::string_view input;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) EXPECT_EQ(crc_of(GetParam().update, c.input), c.crc) << c.input;
}

TEST_P(CrcImplementations, CountZeroLeavesTheRegister) {
  const unsigned char byte = 0x5A;
  EXPECT_EQ(update(0, &byte, 0x12345678u), 0x12345678u);
}

// Every length up to a few thousand at every start alignment, from a non-trivial register.
TEST_P(CrcImplementations, MatchesBytewiseForEveryLengthAndAlignment) {
  const auto data = random_bytes(4200, 1);
  // Offsets 0 to 63 meet each address remainder modulo 64 wherever the vector's storage begins.
  // Offset 0 takes each length from 0 to 4096, the others multiples of 37 up to 4070. The furthest
  // read ends below 4096 + 63 = 4159, inside the 4200 bytes.
  for (std::size_t align = 0; align < 64; ++align)
    for (std::size_t len = 0; len + align <= 4200 && len <= 4096; len += (align == 0 ? 1 : 37)) {
      // The product wraps modulo 2^32; with an odd multiplier it is nonzero and different for each
      // length here.
      const std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(len + 1);
      ASSERT_EQ(update(len, data.data() + align, seed), crc_update_bytewise(len, data.data() + align, seed))
          << "length " << len << " alignment " << align;
    }
}

TEST_P(CrcImplementations, RandomSplitsGiveTheWholeBufferCrc) {
  const auto data = random_bytes(1 << 20, 2);
  const std::uint32_t whole = crc_update_bytewise(data.size(), data.data(), 0xFFFFFFFFu);
  std::mt19937 gen(3);
  for (int round = 0; round < 20; ++round) {
    std::uint32_t crc = 0xFFFFFFFFu;
    std::size_t pos = 0;
    while (pos < data.size()) {
      // A piece may be empty, which leaves the position alone and draws again. The first ten
      // rounds use pieces below 300 bytes, the rest below 70000, and the last piece is clipped to
      // what remains.
      std::size_t n = std::min<std::size_t>(data.size() - pos, gen() % (round < 10 ? 300 : 70000));
      crc = update(n, data.data() + pos, crc);
      pos += n;
    }
    ASSERT_EQ(crc, whole) << "round " << round;
  }
}

TEST_P(CrcImplementations, SeveralMegabytesOfRandomData) {
  const auto data = random_bytes(5 * 1024 * 1024 + 13, 4);
  EXPECT_EQ(update(data.size(), data.data(), 0xFFFFFFFFu), crc_update_bytewise(data.size(), data.data(), 0xFFFFFFFFu));
}

// An engine that this CPU runs must never be skipped: the kernel's own list of the CPU's
// features says which ones it runs. A detection that wrongly said no would leave that engine
// untested with every test still green.
TEST(CrcEngines, NoneSkippedThatTheCpuRuns) {
#if !defined(__linux__) || !defined(VORDEX_X86) || defined(VORDEX_EMULATED)
  GTEST_SKIP() << "told from the kernel's list on x86-64 Linux only";
#else
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Stops at the first line that starts with "flags"; the others are read and dropped.
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  std::set<std::string> flags;
  // Without a colon, find returns npos and adding 1 wraps to 0, so substr stays valid. An empty
  // line then gives an empty set, which the assertion below reports.
  std::istringstream words(line.substr(line.find(':') + 1));
  for (std::string word; words >> word;) flags.insert(word);
  ASSERT_FALSE(flags.empty());
  const auto has = [&](std::initializer_list<const char*> needed) {
    return std::all_of(needed.begin(), needed.end(), [&](const char* f) { return flags.count(f) > 0; });
  };
  const struct {
    std::string_view name;
    bool runs;
  } cases[] = {
      {"pclmul", has({"pclmulqdq", "sse4_1"})},
      {"vpclmul-avx2", has({"vpclmulqdq", "avx2", "pclmulqdq"})},
      {"vpclmul-avx512", has({"vpclmulqdq", "avx512f", "avx512bw", "avx512vl", "pclmulqdq"})},
      {"slice16", true},
      {"bytewise", true},
  };
  for (const auto& c : cases) {
    const auto impls = crc_implementations();
    const auto impl =
        std::find_if(impls.begin(), impls.end(), [&](const CrcImplementation& i) { return i.name == c.name; });
    ASSERT_NE(impl, impls.end()) << c.name;
    // Equality checks both directions: an engine claimed without its CPU flags fails just as one
    // wrongly denied does.
    EXPECT_EQ(impl->available(), c.runs) << c.name;
  }
#endif
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so "vpclmul-avx2" becomes "vpclmul_avx2". Two implementation names that differ only in
// punctuation would collide.
INSTANTIATE_TEST_SUITE_P(All, CrcImplementations, testing::ValuesIn(crc_implementations()), [](const auto& param_info) {
  std::string name = param_info.param.name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace vordex
