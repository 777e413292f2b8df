// Throughput of every crc_update implementation this CPU runs, on a block that stays in L2
// and on a buffer far larger than any cache, beside a loop that only reads the same memory.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crc/crc32.h"
#include "crc/crc32_internal.h"

namespace {

constexpr std::size_t L2_BLOCK = 256 * 1024;
constexpr std::size_t MEMORY_BUFFER = 256 * 1024 * 1024;

// Aligned to a cache line, as file_crc's read buffer is.
struct Buffer {
  unsigned char* bytes;
  const unsigned char* data() const { return bytes; }
};
const Buffer& buffer() {
  static const Buffer data = [] {
    auto* v = static_cast<unsigned char*>(std::aligned_alloc(64, MEMORY_BUFFER));
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < MEMORY_BUFFER; ++i)
      v[i] = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    return Buffer{v};
  }();
  return data;
}

void crc_bench(benchmark::State& state, vordex::CrcUpdateFn update, std::size_t size) {
  const auto& data = buffer();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto _ : state) {
    crc = update(size, data.data(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// Small files, as most of a tree's are: lengths of a few KiB with every remainder beside whole
// 16-byte blocks, so that each call's end counts as much as in a run over many files.
void small_files_bench(benchmark::State& state, vordex::CrcUpdateFn update) {
  const auto& data = buffer();
  constexpr std::size_t LENGTHS = 64;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < LENGTHS; ++i) {
      const std::size_t size = 1024 + i * 241;  // 1 KiB to 16 KiB, each remainder mod 16
      benchmark::DoNotOptimize(update(size, data.data() + i * 64, 0xFFFFFFFFu));
      bytes += size;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The plain memory-read rate: add up the buffer as 64-bit words.
void read_bench(benchmark::State& state, std::size_t size) {
  const auto& data = buffer();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data.data() + i, 8);
      sum += w;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

bool register_all() {
  for (std::size_t size : {L2_BLOCK, MEMORY_BUFFER}) {
    const std::string suffix = size == L2_BLOCK ? "/256KiB" : "/256MiB";
    benchmark::RegisterBenchmark(("read_only" + suffix).c_str(), read_bench, size);
    for (const vordex::CrcImplementation& impl : vordex::crc_implementations())
      if (impl.available())
        benchmark::RegisterBenchmark((std::string("crc_update/") + impl.name + suffix).c_str(), crc_bench, impl.update,
                                     size);
  }
  for (const vordex::CrcImplementation& impl : vordex::crc_implementations())
    if (impl.available())
      benchmark::RegisterBenchmark((std::string("crc_update/") + impl.name + "/small_files").c_str(), small_files_bench,
                                   impl.update);
  return true;
}

const bool registered = register_all();

}  // namespace

BENCHMARK_MAIN();
