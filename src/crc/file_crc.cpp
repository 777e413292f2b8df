// Checksumming an open file with its progress marks.
//
// The marks count reads of READ_BLOCK_SIZE bytes: one after the first read, then one after
// every MARK_INTERVAL-th read, including the last read that finds nothing. The file itself is
// read in much larger blocks, so after each real read we write every mark that the small reads
// over the same bytes would have written by then: with T bytes delivered, the small reads
// would have read ceil(T / 512) full or partial blocks and be about to try one more, which
// makes ceil(T / 512) / 32 + 1 marks due.

#include <string_view>

#include "crc/crc32.h"
#include "front/console.h"

namespace vordex {
namespace {

constexpr std::size_t FILE_READ_SIZE = 256 * 1024;
alignas(64) unsigned char read_buffer[FILE_READ_SIZE];

std::uint64_t marks_due(std::uint64_t bytes_read) {
  const std::uint64_t blocks = (bytes_read + READ_BLOCK_SIZE - 1) / READ_BLOCK_SIZE;
  return blocks / MARK_INTERVAL + 1;
}

void put_marks(std::uint64_t count) {
  static constexpr std::string_view DOTS =
      "................................................................";
  for (; count > DOTS.size(); count -= DOTS.size()) console_put(DOTS);
  console_put(DOTS.substr(0, count));
}

}  // namespace

std::optional<std::uint32_t> file_crc(os::File file, std::uint64_t size_hint) {
  if (size_hint > FILE_READ_SIZE) os::advise_sequential(file);
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t total = 0, marks = 0;
  bool read_failed = false;
  for (;;) {
    // Whatever is queued must be on screen before a read that is not the file's last.
    if (total + FILE_READ_SIZE < size_hint) console_flush();
    const long n = os::read_some(file, read_buffer, FILE_READ_SIZE);
    if (n < 0) read_failed = true;
    if (n > 0) total += static_cast<std::uint64_t>(n);
    const std::uint64_t due = marks_due(total);
    put_marks(due - marks);
    marks = due;
    if (n <= 0) break;
    crc = crc_update(static_cast<std::size_t>(n), read_buffer, crc);
  }
  console_put(" ");
  if (read_failed) return std::nullopt;
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace vordex
