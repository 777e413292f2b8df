// Checksumming an open file with its progress marks.
//
// The marks count reads of READ_BLOCK_SIZE bytes: one after the first read, then one after
// every MARK_INTERVAL-th read, including the last read that finds nothing. The file itself is
// read in much larger blocks, so once T bytes have been read we report every mark that the
// small reads over the same bytes would have made by then: they would have read
// ceil(T / 512) full or partial blocks and be about to try one more, which makes
// ceil(T / 512) / 32 + 1 marks due.

#include "scan/file_crc.h"

#include <new>

#include "crc/crc32.h"
#include "scan/chunk_reader.h"

namespace vordex {

std::uint64_t marks_due(std::uint64_t bytes_read) {
  const std::uint64_t blocks = (bytes_read + READ_BLOCK_SIZE - 1) / READ_BLOCK_SIZE;
  return blocks / MARK_INTERVAL + 1;
}

void report_marks_due(Progress& progress, std::uint64_t total, std::uint64_t& reported) {
  const std::uint64_t due = marks_due(total);
  if (due > reported) progress.add_marks(due - reported);
  reported = due;
}

std::unique_ptr<ReadBuffer> make_read_buffer() {
  // Not value-initialised: filling 256 KiB with zeros would cost each thread a page fault per
  // page before it reads anything.
  return std::unique_ptr<ReadBuffer>(new (std::nothrow) ReadBuffer);
}

namespace {

std::optional<std::uint32_t> sequential_crc(os::File& file, std::uint64_t size_hint, Progress& progress,
                                            const FileReader& reader) {
  unsigned char* const buffer = reader.buffer->bytes;
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t total = 0, marks = 0;
  for (;;) {
    if (reader.cancel != nullptr && reader.cancel->load(std::memory_order_relaxed)) return std::nullopt;
    // Whatever is due must be seen before a read that is not the file's last.
    if (total + FILE_READ_SIZE < size_hint) progress.before_wait();
    const long n = os::read_some(file, buffer, FILE_READ_SIZE);
    if (n > 0) total += static_cast<std::uint64_t>(n);
    report_marks_due(progress, total, marks);
    if (n < 0) return std::nullopt;
    if (n == 0) return crc ^ 0xFFFFFFFFu;
    crc = crc_update(static_cast<std::size_t>(n), buffer, crc);
    // A short read that brings the file to the size it had is its end: the read that would
    // find nothing changes neither the marks nor the checksum, and costs a system call.
    if (static_cast<std::size_t>(n) < FILE_READ_SIZE && total == size_hint) return crc ^ 0xFFFFFFFFu;
  }
}

}  // namespace

std::optional<std::uint32_t> file_crc(os::File& file, std::uint64_t size_hint, Progress& progress,
                                      const FileReader& reader) {
  if (size_hint > FILE_READ_SIZE) os::advise_sequential(file);
  if (reader.chunks != nullptr && size_hint >= reader.chunk_min_size) {
    std::optional<std::uint32_t> crc;
    if (chunked_crc(*reader.chunks, file, size_hint, progress, reader.cancel, crc)) return crc;
  }
  return sequential_crc(file, size_hint, progress, reader);
}

}  // namespace vordex
