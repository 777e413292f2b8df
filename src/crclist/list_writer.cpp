#include "crclist/list_writer.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/fatal_error.h"
#include "crclist/list_format.h"

namespace vordex {
namespace {

// The list an interrupt must save: the one global of a run, since a signal handler cannot be
// handed anything. Every write to the file happens with interrupts held back, so the handler
// never runs while one is under way and no entry is written twice.
std::atomic<ListWriter*> interrupted_list{nullptr};

// The disk is set to work on the list as it grows, this much at a time, so that the sync at
// its end waits for little more than the last of it, not for the whole list.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{1024} * 1024;

// Appends whole entries to the file. On failure cuts the file back to the last whole entry
// that reached it, since a write that fails part-way (a full disk) leaves a torn entry, and
// the reader would take a torn last entry for a whole one naming a shorter path.
bool append_whole(ListWriter& list, const char* data, std::size_t size) {
  if (list.failed) return false;
  std::size_t written = 0;
  if (os::write_all(list.file, data, size, &written)) {
    list.committed += size;
    list.entries_written += static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
    return true;
  }
  const std::string_view reached(data, written);
  const std::size_t last_end = reached.rfind('\n');
  if (last_end != std::string_view::npos) {
    list.committed += last_end + 1;
    list.entries_written += static_cast<std::uint64_t>(std::count(data, data + last_end, '\n')) + 1;
  }
  os::truncate_to(list.file, list.committed);
  list.failed = true;
  return false;
}

// Keeps every completed entry: writes what is pending, as far as the disk takes it, and
// brings it to the disk. Interrupts are held back, or this is their handler.
void save_completed(ListWriter& list) {
  append_whole(list, list.pending, list.pending_size.exchange(0));
  os::sync(list.file);
}

// A list written anew that has not taken the old one's place yet goes: the old one stays, whole.
// Safe in a signal handler.
void drop_new_list(ListWriter& list) {
  if (list.new_name.empty() || list.dir == nullptr) return;
  os::remove_file(*list.dir, list.new_name.c_str());
  // None of this run's entries reached the list, and none left it: it stays as it was.
  list.entries_written = 0;
  list.removed = 0;
}

void save_and_end(int interrupt) {
  if (ListWriter* list = interrupted_list.load()) {
    if (list->new_name.empty())
      save_completed(*list);
    else
      drop_new_list(*list);
  }
  os::end_by_interrupt(interrupt);
}

// Interrupts are held back.
[[noreturn]] void write_failed(ListWriter& list) {
  if (list.new_name.empty()) os::sync(list.file);
  os::hold_interrupts(false);
  fatal_error("Can't write crc log file: %s\n", console_text(list.name).c_str());
}

// The list could not be opened: out of descriptors it says so, as the walk does, since the
// list itself is not at fault then.
// `error` is the failed call's (os::last_error_code).
[[noreturn]] void cannot_open(const char* name, int error) {
  if (os::out_of_descriptors(error))
    fatal_error("Can't open %s: %s\n", console_text(name).c_str(), os::error_text(error));
  fatal_error("Can't open crc log file: %s\n", console_text(name).c_str());
}

void write_held(ListWriter& list, const char* data, std::size_t size) {
  os::hold_interrupts(true);
  if (!append_whole(list, data, size)) write_failed(list);
  os::hold_interrupts(false);
}

// The list, opened again for reading; FatalError if it cannot be.
os::File open_to_read(const os::File& where, const char* name) {
  os::File reading = os::open_for_reading(where, name);
  if (!reading && os::out_of_descriptors(os::last_error_code())) cannot_open(name, os::last_error_code());
  if (!reading) fatal_error("Couldn't read the log file: %s\n", console_text(name).c_str());
  return reading;
}

// Reads the list as a check reads it, giving each whole entry to `each` with the offset it
// begins at, and says how it ends; FatalError where a check would stop before its end: entries
// behind that place would never be checked, and one behind a torn line would be read as part
// of it.
// With `paths`, a large list is read ahead in parts (ListedPaths::read_ahead). Where this
// reader comes to a part's start between two entries, the part's entries stand for what it
// would read there and it moves on to where the part stopped; where an entry it reads runs
// across a part's start, that part is left out.
ListEnd read_list_to_add_to(const os::File& where, const char* name, bool sfv, const EachListed& each,
                            ListedPaths* paths = nullptr) {
  ListReader reader = list_reader_for_file(open_to_read(where, name), name);
  reader.sfv = sfv;
  const auto info = reader.file ? os::info_of(reader.file) : std::nullopt;
  ListPlace place;
  place.size = info ? info->size : 0;
  std::vector<std::uint64_t> starts;
  if (paths != nullptr && !sfv && info && info->kind == os::Kind::regular)
    starts = paths->read_ahead(reader.file, place.size);
  // Every part's thread ends before the file closes, whatever ends the reading.
  struct StopReadingAhead {
    ListedPaths* paths;
    ~StopReadingAhead() {
      if (paths != nullptr) paths->stop_reading_ahead();
    }
  } const stop_reading_ahead{starts.empty() ? nullptr : paths};
  std::size_t next = 0;
  const auto take_parts = [&] {
    while (next < starts.size()) {
      if (reader_offset(reader) > starts[next]) {
        paths->keep_part(next++, false);
        continue;
      }
      skip_space_until(reader, starts[next]);
      if (reader_offset(reader) < starts[next]) return;  // an entry begins before it
      const ListedPaths::PartRead read = paths->part_read(next);
      paths->keep_part(next, skip_read(reader, read.stop - starts[next], read.lines));
      ++next;
    }
  };
  const ListEnd end = read_whole_list(
      reader,
      [&](ListEntry& entry) {
        place.at = reader.entry_at;
        each(entry, place);
      },
      starts.empty() ? std::function<void()>() : std::function<void()>(take_parts));
  if (end.stops_early)
    fatal_error(
        "Can't add to crc log file: %s\nA check of it stops at line %llu, before its end, and would never "
        "read what is added.\n",
        console_text(name).c_str(), static_cast<unsigned long long>(end.line));
  return end;
}

void say_torn_line_dropped(const char* name) {
  console_put("Dropped the torn last line of the crc log file: " + console_text(name) + "\n");
}

}  // namespace

ListWriter::~ListWriter() {
  ListWriter* self = this;
  interrupted_list.compare_exchange_strong(self, nullptr);
}

void create_list(ListWriter& list, const char* name, const os::File* dir) {
  // Locked before it is emptied: a second build of the same list must not wipe or
  // interleave with the one under way.
  list.file = dir != nullptr ? os::create_exclusive(*dir, name, false) : os::create_exclusive(name);
  if (!list.file) cannot_open(name, os::last_error_code());
  list.name = name;
  list.committed = 0;
  list.written_back = 0;
  list.pending_size = 0;
  interrupted_list = &list;
  os::handle_interrupts(save_and_end);
}

void reopen_list(ListWriter& list, const char* name, const os::File* dir, const EachListed& each, ListedPaths* paths) {
  const os::File here = dir == nullptr ? os::open_directory(".") : os::File();
  const os::File& where = dir != nullptr ? *dir : here;
  list.file = where ? os::create_exclusive(where, name, true) : os::File();
  if (!list.file) cannot_open(name, os::last_error_code());
  list.name = name;
  const auto info = os::info_of(list.file);
  list.committed = info ? info->size : 0;
  list.pending_size = 0;
  interrupted_list = &list;
  os::handle_interrupts(save_and_end);
  const ListEnd end = read_list_to_add_to(where, name, list.sfv, each, paths);
  if (end.keep < list.committed) {
    os::hold_interrupts(true);
    const bool cut = os::truncate_to(list.file, end.keep);
    os::hold_interrupts(false);
    if (!cut) fatal_error("Can't write crc log file: %s\n", console_text(name).c_str());
    list.committed = end.keep;
  }
  if (end.torn) say_torn_line_dropped(name);
  char last = '\n';
  if (list.committed > 0 && os::read_at(open_to_read(where, name), &last, 1, list.committed - 1) != 1)
    fatal_error("Couldn't read the log file: %s\n", console_text(name).c_str());
  if (last != '\n') write_held(list, "\n", 1);
  list.written_back = list.committed;
  list.entries_written = 0;
}

std::string new_list_name(std::string_view name) {
  std::size_t base = name.size();
  while (base > 0 && !os::is_separator(name[base - 1])) --base;
  std::string out(name.substr(0, base));
  out += '.';
  out += name.substr(base);
  out += ".vordex-new";
  return out;
}

void reopen_list_pruned(ListWriter& list, const char* name, const os::File* dir, const EachListed& each,
                        const std::function<bool(const ListEntry&)>& gone) {
  list.own_dir = dir == nullptr ? os::open_directory(".") : os::File();
  list.dir = dir != nullptr ? dir : &list.own_dir;
  if (!*list.dir) cannot_open(name, os::last_error_code());
  // Locked, and left as it is: a build of it waits for this run to end, and until the new list
  // takes its name, a check reads it whole.
  list.replaced = os::create_exclusive(*list.dir, name, true);
  if (!list.replaced) cannot_open(name, os::last_error_code());
  list.name = name;
  // Where each entry begins, and whether it stays: what the new list copies, byte for byte.
  std::vector<std::uint64_t> starts;
  std::vector<bool> kept;
  const ListEnd end = read_list_to_add_to(*list.dir, name, list.sfv, [&](ListEntry& entry, const ListPlace& place) {
    starts.push_back(place.at);
    kept.push_back(!gone(entry));
    if (kept.back()) {
      each(entry, place);
      return;
    }
    ++list.removed;
    console_put("Removed ");
    console_put_path(entry.path);
    console_put("\n");
  });
  if (end.torn) say_torn_line_dropped(name);
  // Created, or emptied if a run before left one, and locked as the list is.
  const std::string new_name = new_list_name(name);
  list.file = os::create_exclusive(*list.dir, new_name.c_str(), false);
  if (!list.file) cannot_open(new_name.c_str(), os::last_error_code());
  list.committed = 0;
  list.pending_size = 0;
  os::hold_interrupts(true);
  list.new_name = new_name;  // from here on, an early end takes it away
  interrupted_list = &list;
  os::handle_interrupts(save_and_end);
  os::hold_interrupts(false);
  const os::File old = open_to_read(*list.dir, name);
  std::vector<char> buffer(LIST_READ_SIZE);
  char last = '\n';  // the new list's last byte so far
  const auto copy = [&](std::uint64_t from, std::uint64_t to) {
    while (from < to) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, buffer.size()));
      const long n = os::read_at(old, buffer.data(), size, from);
      if (n <= 0) fatal_error("Couldn't read the log file: %s\n", console_text(name).c_str());
      write_held(list, buffer.data(), static_cast<std::size_t>(n));
      last = buffer[static_cast<std::size_t>(n) - 1];
      from += static_cast<std::uint64_t>(n);
    }
  };
  // What stands before the first entry, then each entry that stays with the white space after it.
  copy(0, starts.empty() ? end.keep : starts.front());
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (kept[i]) copy(starts[i], i + 1 < starts.size() ? starts[i + 1] : end.keep);
  // So that the entries added stand apart, also when the last entry kept was not the last.
  if (last != '\n') write_held(list, "\n", 1);
  list.written_back = 0;
  list.entries_written = 0;
}

bool form_entry(ListWriter& list, std::uint32_t crc, std::string_view path) {
  list.entry.clear();
  if (list.sfv) return append_sfv_entry(list.entry, crc, path);
  append_entry(list.entry, crc, path);
  return true;
}

bool write_pending_first(std::uint64_t at, std::size_t pending, std::size_t entry) {
  if (pending == 0) return false;
  // The bound comes first: whatever the pages say, the buffer never takes more than it holds.
  if (pending + entry > LIST_WRITE_SIZE) return true;
  // Each write ends on an entry boundary and stays within one page of the file where the
  // entries allow: the kernel can cut a write short at a page boundary (SIGKILL), and a write
  // cut there would leave a torn entry that reads as a whole one naming a shorter path. So
  // what is pending goes out once it fills its page exactly, or before an entry that would
  // cross into the next one.
  const std::uint64_t in_page = at % LIST_PAGE_SIZE;
  return in_page == 0 || in_page + entry > LIST_PAGE_SIZE;
}

void add_formed_entry(ListWriter& list) { add_entry(list, list.entry); }

void add_entry(ListWriter& list, std::string_view entry) {
  if (write_pending_first(list.committed + list.pending_size, list.pending_size, entry.size())) flush_list(list);
  const std::size_t size = list.pending_size.load();
  // Checked where it is written: the buffer lies inside the object, where the address
  // sanitizer cannot see an overrun.
  if (size + entry.size() > LIST_WRITE_SIZE) {  // only a path longer than the whole buffer
    write_held(list, entry.data(), entry.size());
    return;
  }
  std::copy(entry.begin(), entry.end(), list.pending + size);
  list.pending_size.store(size + entry.size());
}

void flush_list(ListWriter& list) {
  os::hold_interrupts(true);
  if (!append_whole(list, list.pending, list.pending_size.exchange(0))) write_failed(list);
  os::hold_interrupts(false);
  if (list.committed - list.written_back >= WRITEBACK_STEP) {
    // Whole pages only: a page under write-out may hold up the next write to it.
    const std::uint64_t to = list.committed / LIST_PAGE_SIZE * LIST_PAGE_SIZE;
    os::start_writeback(list.file, list.written_back, to);
    list.written_back = to;
  }
}

void finish_list(ListWriter& list) {
  flush_list(list);
  os::hold_interrupts(true);
  interrupted_list = nullptr;
  // A finished list must survive a power cut; some file systems report a failed write only
  // when the file is synced or closed.
  bool done = os::sync(list.file);
  if (list.new_name.empty()) {
    done = list.file.close() && done;
  } else {
    if constexpr (os::REPLACE_NEEDS_CLOSED) {
      done = list.file.close() && done;
      list.replaced.close();
    }
    // In one step: the old list or the new one, whole, whatever happens meanwhile.
    done =
        done && os::replace_file(*list.dir, list.new_name.c_str(), list.name.c_str()) && os::sync_directory(*list.dir);
    if (!done) drop_new_list(list);
    list.new_name.clear();
    // Closed once the new one has the name: until then no build could take the old one.
    done = list.file.close() && done;
    list.replaced.close();
  }
  os::hold_interrupts(false);
  if (!done) {
    list.failed = true;
    fatal_error("Can't write crc log file: %s\n", console_text(list.name).c_str());
  }
}

void save_list(ListWriter& list) noexcept {
  // Held from here on: the run ends right after, with the list as it is now.
  os::hold_interrupts(true);
  interrupted_list = nullptr;
  if (!list.new_name.empty()) {
    drop_new_list(list);
    return;
  }
  if (list.file) save_completed(list);
}

}  // namespace vordex
