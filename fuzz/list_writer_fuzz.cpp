// The list writer, fed with runs of entry sizes: it never holds more than its buffer, every
// write ends on an entry and stays within a page where the entries allow, and the file holds
// exactly the entries. Each two bytes of input are a run: a size (most near an edge of the
// page or the buffer) and how many entries have it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crclist/list_writer.h"
#include "support/list_writes.h"

namespace {

std::size_t size_of(std::uint8_t code) {
  // The page's powers of two from 16 to 4096, each with one below and one above, then the
  // buffer's size likewise, then sizes up to a few pages.
  if (code < 27) return (std::size_t{16} << (code / 3)) + (code % 3) - 1;
  if (code < 30) return vordex::LIST_WRITE_SIZE + (code - 27) - 1;
  return vordex::test::SMALLEST_ENTRY + (code - 30) * 53u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/vordex-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (std::size_t i = 0; i + 1 < size && total < 4 * vordex::LIST_WRITE_SIZE; i += 2)
    for (std::size_t n = 0; n <= data[i + 1] && total < 4 * vordex::LIST_WRITE_SIZE; ++n) {
      sizes.push_back(size_of(data[i]));
      total += sizes.back();
    }
  const std::string fault = vordex::test::write_checked_list(path, sizes);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
