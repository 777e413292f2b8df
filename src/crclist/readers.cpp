#include "crclist/readers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "scan/file_crc.h"

namespace vordex {
namespace {

constexpr unsigned MAX_READERS = 64;
constexpr std::uint64_t MIB = std::uint64_t{1024} * 1024;

// VORDEX_THREADS as a number of readers; 0 when unset or not a number from 1 up.
unsigned readers_from_environment() {
  const char* text = std::getenv("VORDEX_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n == 0) return 0;
  return static_cast<unsigned>(std::min<unsigned long>(n, MAX_READERS));
}

}  // namespace

FilePool* start_readers_for(const os::Info& where, bool jobs_hold_directories) {
  const unsigned chosen = readers_from_environment();
  // One on a rotating disk, where reading several files at once makes every read wait for
  // the heads to move; one per core elsewhere.
  unsigned readers = chosen != 0                        ? chosen
                     : os::on_rotating_disk(where.device) ? 1
                                                          : std::min(os::hardware_threads(), MAX_READERS);
  // Files waiting in the pool may hold their directories open, beside the walk's own and one
  // file per reader: the pool takes as many as the open-file limit leaves room for. Where that
  // is too few to be worth a pool, one reader keeps the descriptors for the walk.
  constexpr std::uint64_t WALK_AND_SPARE = 64 + 32;
  const std::uint64_t limit = os::open_file_limit();
  const std::uint64_t room = limit > WALK_AND_SPARE + readers ? limit - WALK_AND_SPARE - readers : 0;
  if (room < MIN_POOL_JOBS) readers = 1;
  const std::size_t jobs = jobs_hold_directories
                               ? static_cast<std::size_t>(std::min<std::uint64_t>(room, MAX_POOL_JOBS))
                               : MAX_POOL_JOBS;
  if (readers == 1) {
    // One reader asked for is the program as it always was, four helpers for a large file
    // included; one reader for a rotating disk reads a large file front to back, as the
    // disk likes it.
    configure_large_reads(chosen != 0 ? LargeReads{4, 4 * MIB} : LargeReads{0, 0});
    return nullptr;
  }
  // With files read side by side, only a file large enough to keep the readers waiting on it
  // is worth cutting into chunks.
  configure_large_reads({readers, 16 * MIB});
  FilePool* pool = start_file_pool(readers, jobs);
  if (pool == nullptr) configure_large_reads({0, 0});
  return pool;
}

}  // namespace vordex
