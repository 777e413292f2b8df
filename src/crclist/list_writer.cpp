#include "crclist/list_writer.h"

#include <algorithm>

#include "console/fatal_error.h"
#include "crclist/list_format.h"

namespace vordex {
namespace {

constexpr std::size_t LIST_WRITE_SIZE = std::size_t{64} * 1024;

// The entries not yet written, kept where an interrupt handler can reach them. An entry is
// copied in first and counted after, so the handler, which writes what is counted, only ever
// sees whole entries. Every write to the file happens with interrupts held back, so the
// handler never runs while one is under way and no entry is written twice.
char pending[LIST_WRITE_SIZE];
std::atomic<std::size_t> pending_size{0};
std::atomic<ListWriter*> open_list{nullptr};

// Appends whole entries to the file. On failure cuts the file back to its last whole entry,
// since a write that fails part-way can leave a torn entry that would read as a whole one.
bool append_whole(ListWriter& list, const char* data, std::size_t size) {
  if (os::write_all(list.file, data, size)) {
    list.committed += size;
    return true;
  }
  os::truncate_to(list.file, list.committed);
  return false;
}

// Keeps every completed entry: writes what is pending, as far as the disk takes it.
void save_completed(ListWriter& list) {
  append_whole(list, pending, pending_size.exchange(0));
}

void save_and_end(int interrupt) {
  if (ListWriter* list = open_list.load()) save_completed(*list);
  os::end_by_interrupt(interrupt);
}

void save_before_fatal_exit() {
  os::hold_interrupts(true);
  if (ListWriter* list = open_list.exchange(nullptr)) save_completed(*list);
}

// Interrupts are held back.
[[noreturn]] void write_failed(ListWriter& list) {
  open_list = nullptr;
  on_fatal_error(nullptr);
  fatal_error("Can't write crc log file: %s\n", list.name.c_str());
}

void write_past_buffer(ListWriter& list, const char* data, std::size_t size) {
  os::hold_interrupts(true);
  if (!append_whole(list, data, size)) write_failed(list);
  os::hold_interrupts(false);
}

}  // namespace

void create_list(ListWriter& list, const char* name) {
  list.file = os::create_truncated(name);
  if (!list.file) fatal_error("Can't open crc log file: %s\n", name);
  list.name = name;
  list.committed = 0;
  pending_size = 0;
  open_list = &list;
  on_fatal_error(save_before_fatal_exit);
  os::handle_interrupts(save_and_end);
}

void add_entry(ListWriter& list, std::uint32_t crc, std::string_view path) {
  list.entry.clear();
  append_entry(list.entry, crc, path);
  if (pending_size + list.entry.size() > LIST_WRITE_SIZE) flush_list(list);
  if (list.entry.size() > LIST_WRITE_SIZE) {  // a path longer than the whole buffer
    write_past_buffer(list, list.entry.data(), list.entry.size());
    return;
  }
  const std::size_t size = pending_size.load();
  std::copy(list.entry.begin(), list.entry.end(), pending + size);
  pending_size.store(size + list.entry.size());
}

void flush_list(ListWriter& list) {
  os::hold_interrupts(true);
  if (!append_whole(list, pending, pending_size.exchange(0))) write_failed(list);
  os::hold_interrupts(false);
}

void finish_list(ListWriter& list) {
  flush_list(list);
  os::hold_interrupts(true);
  open_list = nullptr;
  on_fatal_error(nullptr);
  // Some file systems report a failed write only when the file is closed.
  if (!list.file.close()) fatal_error("Can't write crc log file: %s\n", list.name.c_str());
  os::hold_interrupts(false);
}

}  // namespace vordex
