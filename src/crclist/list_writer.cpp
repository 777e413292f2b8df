#include "crclist/list_writer.h"

#include <algorithm>
#include <string_view>

#include "console/console.h"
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

// Appends whole entries to the file. On failure cuts the file back to the last whole entry
// that reached it, since a write that fails part-way (a full disk) leaves a torn entry, and
// the reader would take a torn last entry for a whole one naming a shorter path.
bool append_whole(ListWriter& list, const char* data, std::size_t size) {
  std::size_t written = 0;
  if (os::write_all(list.file, data, size, &written)) {
    list.committed += size;
    return true;
  }
  const std::string_view reached(data, written);
  const std::size_t last_end = reached.rfind('\n');
  if (last_end != std::string_view::npos) list.committed += last_end + 1;
  os::truncate_to(list.file, list.committed);
  return false;
}

// Keeps every completed entry: writes what is pending, as far as the disk takes it, and
// brings it to the disk.
void save_completed(ListWriter& list) {
  append_whole(list, pending, pending_size.exchange(0));
  os::sync(list.file);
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
  os::sync(list.file);
  fatal_error("Can't write crc log file: %s\n", console_text(list.name).c_str());
}

void write_past_buffer(ListWriter& list, const char* data, std::size_t size) {
  os::hold_interrupts(true);
  if (!append_whole(list, data, size)) write_failed(list);
  os::hold_interrupts(false);
}

}  // namespace

void create_list(ListWriter& list, const char* name) {
  // Locked before it is emptied: a second build of the same list must not wipe or
  // interleave with the one under way.
  list.file = os::create_exclusive(name);
  if (!list.file) fatal_error("Can't open crc log file: %s\n", console_text(name).c_str());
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
  // A finished list must survive a power cut; some file systems report a failed write only
  // when the file is synced or closed.
  if (!os::sync(list.file) || !list.file.close())
    fatal_error("Can't write crc log file: %s\n", console_text(list.name).c_str());
  os::hold_interrupts(false);
}

}  // namespace vordex
