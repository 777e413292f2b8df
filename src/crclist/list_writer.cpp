#include "crclist/list_writer.h"

#include <algorithm>
#include <atomic>

#include "crclist/list_format.h"
#include "front/fatal_error.h"

namespace vordex {
namespace {

constexpr std::size_t LIST_WRITE_SIZE = std::size_t{64} * 1024;

// The entries not yet written, kept where an interrupt handler can reach them. An entry is
// copied in first and counted after, so the handler, which writes what is counted, only ever
// sees whole entries; flushing holds interrupts back, so no entry is written twice.
char pending[LIST_WRITE_SIZE];
std::atomic<std::size_t> pending_size{0};
std::atomic<os::File> pending_file{os::NO_FILE};

void write_pending_and_end(int signal) {
  const os::File file = pending_file.load();
  if (file != os::NO_FILE) os::write_all(file, pending, pending_size.load());
  os::end_by_signal(signal);
}

void write_whole(ListWriter& list, const char* data, std::size_t size) {
  if (!os::write_all(list.file, data, size)) {
    os::truncate_to(list.file, list.committed);
    fatal_error("Can't write crc log file: %s\n", list.name.c_str());
  }
  list.committed += size;
}

}  // namespace

ListWriter create_list(const char* name) {
  ListWriter list;
  list.file = os::create_truncated(name);
  if (list.file == os::NO_FILE) fatal_error("Can't open crc log file: %s\n", name);
  list.name = name;
  pending_size = 0;
  pending_file = list.file;
  os::handle_interrupts(write_pending_and_end);
  return list;
}

void add_entry(ListWriter& list, std::uint32_t crc, std::string_view path) {
  list.entry.clear();
  append_entry(list.entry, crc, path);
  if (pending_size + list.entry.size() > LIST_WRITE_SIZE) flush_list(list);
  if (list.entry.size() > LIST_WRITE_SIZE) {  // a path longer than the whole buffer
    os::block_interrupts(true);
    write_whole(list, list.entry.data(), list.entry.size());
    os::block_interrupts(false);
    return;
  }
  const std::size_t size = pending_size.load();
  std::copy(list.entry.begin(), list.entry.end(), pending + size);
  pending_size.store(size + list.entry.size());
}

void flush_list(ListWriter& list) {
  os::block_interrupts(true);
  write_whole(list, pending, pending_size);
  pending_size = 0;
  os::block_interrupts(false);
}

void finish_list(ListWriter& list) {
  flush_list(list);
  pending_file = os::NO_FILE;
  // Some file systems report a failed write only when the file is closed.
  if (!os::close_file(list.file)) fatal_error("Can't write crc log file: %s\n", list.name.c_str());
  list.file = os::NO_FILE;
}

}  // namespace vordex
