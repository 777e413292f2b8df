// Writing a new crc-file. Entries reach the file only whole: they are gathered in a buffer
// and written at entry boundaries, and a failed write is cut back to the last whole entry.
// An interrupt (which then ends the process as it would have) first writes every entry
// completed before it; so does the run's owner after a fatal error (save_list).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crclist/list_format.h"
#include "crclist/listed_paths.h"
#include "platform/os.h"

namespace vordex {

inline constexpr std::size_t LIST_WRITE_SIZE = std::size_t{64} * 1024;
// Writes stay within one page of this size where the entries allow.
inline constexpr std::uint64_t LIST_PAGE_SIZE = 4096;

struct ListWriter {
  ListWriter() = default;
  ListWriter(const ListWriter&) = delete;
  ListWriter& operator=(const ListWriter&) = delete;
  // Lets go of the interrupt handler's hold on it.
  ~ListWriter();

  os::File file;
  std::string name;
  std::atomic<std::uint64_t> committed{0};  // bytes of the file known to hold whole entries
  std::uint64_t written_back = 0;           // bytes whose write to the disk has been started
  std::uint64_t entries_written = 0;        // entries of this run that reached the file
  bool failed = false;                      // a write failed: nothing more goes to the file
  std::string entry;                        // the entry being formed
  // Entries not yet written. An entry is copied in first and counted after, so that the
  // interrupt handler, which writes what is counted, only ever sees whole entries.
  char pending[LIST_WRITE_SIZE] = {};
  std::atomic<std::size_t> pending_size{0};
  // A list written anew beside the one it replaces (--prune): `file` is the new one, named
  // `new_name`, and `replaced` the old one, held locked until the new one takes its name, both
  // in `dir`. Empty names for a list written in place.
  std::string new_name;
  os::File replaced;
  os::File own_dir;
  const os::File* dir = nullptr;
  std::uint64_t removed = 0;  // entries left out because their files are gone
  bool sfv = false;           // entries in the SFV format, which reopening also reads
};

// The name the new list takes beside the list it replaces: hidden, in the same directory.
std::string new_list_name(std::string_view name);

// Creates (or empties) the crc-file; FatalError if that fails. One list at a time, and the
// list must stay where it is until it goes out of scope.
// The name is resolved in dir, if given.
void create_list(ListWriter& list, const char* name, const os::File* dir = nullptr);
// Opens an existing crc-file (or creates one) to add entries where a check reads them,
// locked as create_list locks it, and gives each entry it holds to `each`; FatalError if that
// fails, or if a check would stop before its end. What it held stays as it was, but for a
// torn last line (dropped, and said so), a Ctrl-Z that ended it (dropped) and a newline added
// to a last line that lacks one, so that the entries added stand apart.
// `each` is also told where the entry stands (ListPlace).
struct ListPlace {
  std::uint64_t at = 0;    // the entry's first byte
  std::uint64_t size = 0;  // the list's bytes, as it was opened
};
using EachListed = std::function<void(ListEntry&, const ListPlace&)>;
// With `paths`, the entries of a large list may go there in parts read ahead instead of to
// `each` (ListedPaths::read_ahead); the list is read as it always is.
void reopen_list(ListWriter& list, const char* name, const os::File* dir, const EachListed& each,
                 ListedPaths* paths = nullptr);
// The same, but the entries whose files `gone` says are gone are left out, each shown as
// "Removed PATH": the list is written anew beside it, and finish_list puts the new one in its
// place in one step. Until then, and if the run ends before, the old one stays as it was.
void reopen_list_pruned(ListWriter& list, const char* name, const os::File* dir, const EachListed& each,
                        const std::function<bool(const ListEntry&)>& gone);
// Whether the pending entries go to the file before an entry of that size is added, with
// `pending` bytes pending that end at offset `at` of the file.
bool write_pending_first(std::uint64_t at, std::size_t pending, std::size_t entry);
// Forms the entry in list.entry; the one step of adding it that needs memory. False for a
// path the list's format cannot hold (an SFV list's), with nothing formed.
bool form_entry(ListWriter& list, std::uint32_t crc, std::string_view path);
// Adds the entry formed last to the list; FatalError if a write that this needs fails.
void add_formed_entry(ListWriter& list);
// The same for an entry formed elsewhere, whole, as form_entry forms it.
void add_entry(ListWriter& list, std::string_view entry);
// Writes every pending entry; FatalError if that fails, after cutting the file back to its
// last whole entry.
void flush_list(ListWriter& list);
// Flushes, syncs and closes the crc-file, and puts a new one in the old one's place; FatalError
// if that fails (the old one then stays).
void finish_list(ListWriter& list);
// After a fatal error: writes every completed entry as far as the disk takes it, cut back to
// whole entries, and brings it to the disk; interrupts stay held back. Throws nothing.
void save_list(ListWriter& list) noexcept;

}  // namespace vordex
