// Arbitrary bytes as a crc-file, read entry by entry as check mode reads it: once from memory
// and once from a file a few bytes at a time, so that fields cross the reader's refills. Both
// must give the same entries.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crclist/list_format.h"

namespace {

std::vector<vordex::ListEntry> read_all(vordex::ListReader reader, std::size_t size) {
  std::vector<vordex::ListEntry> entries;
  vordex::ListEntry entry;
  while (vordex::read_entry(reader, entry)) {
    // Every entry takes at least a digit and a path byte, so the loop must end.
    if (entries.size() > size) __builtin_trap();
    if (entry.path.find('\0') != std::string::npos) __builtin_trap();
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto from_memory =
      read_all(vordex::list_reader_for_bytes(std::string_view(reinterpret_cast<const char*>(data), size)), size);

  static const int fd = memfd_create("list", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  const std::size_t read_size = size == 0 ? 1 : 1 + data[0] % 13;
  vordex::os::File file(dup(fd));
  lseek(static_cast<int>(file.handle()), 0, SEEK_SET);
  const auto from_file = read_all(vordex::list_reader_for_file(std::move(file), "fuzz", read_size), size);

  if (from_file.size() != from_memory.size()) __builtin_trap();
  for (std::size_t i = 0; i < from_file.size(); ++i)
    if (from_file[i].crc != from_memory[i].crc || from_file[i].path != from_memory[i].path) __builtin_trap();
  return 0;
}
