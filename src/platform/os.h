// The operating system's files and directories, as the rest of the program needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vordex::os {

using File = int;
inline constexpr File NO_FILE = -1;
inline constexpr File STANDARD_OUTPUT = 1;
inline constexpr File STANDARD_ERROR = 2;
// Stands for the current directory where a function takes a directory to resolve names in.
inline constexpr File CURRENT_DIR = -100;

enum class Kind { regular, directory, other };

struct Info {
  Kind kind;
  std::uint64_t size;
  std::uint64_t device;
  std::uint64_t inode;
};

// Opens name (relative to dir) read-only without ever blocking on a FIFO; NO_FILE on failure.
// Takes paths of any length the file system can resolve, longer than one system call takes.
File open_for_reading(File dir, const char* name);
// Opens path read-only as a stream: a FIFO waits for its writer and is read as it comes.
File open_stream(const char* path);
// Opens name (relative to dir) only if it is a directory; NO_FILE otherwise.
File open_directory(File dir, const char* name);
// Creates path for writing, or empties it if it exists; NO_FILE on failure.
File create_truncated(const char* path);
// False if the system reports an error, such as a write it could not complete after all.
bool close_file(File file);

std::optional<Info> info_of(File file);
// Follows symbolic links.
std::optional<Info> info_at(File dir, const char* name);

// False only when no entry of that name is there at all (a dangling link is there).
bool entry_exists(File dir, const char* name);

// Bytes read (0 at the end), or -1 on a read error. Interrupted reads are retried.
long read_some(File file, void* buffer, std::size_t size);
// Like read_some, at offset, without moving the file position; safe from several threads.
long read_at(File file, void* buffer, std::size_t size, std::uint64_t offset);
// The file position, where the next read_some starts.
std::uint64_t position(File file);
// Writes all bytes or returns false; a short write leaves an unknown part written.
bool write_all(File file, const void* data, std::size_t size);
bool truncate_to(File file, std::uint64_t size);
void advise_sequential(File file);
// The system's text for the error of the last failed call.
const char* last_error_text();

// Interrupts are SIGINT, SIGTERM and SIGHUP. Calls handler on any of them that the process
// was not started with orders to ignore.
void handle_interrupts(void (*handler)(int signal));
// Holds interrupts back from (or lets them reach) this thread; threads it starts inherit it.
void block_interrupts(bool blocked);
// From an interrupt handler: ends the process as the signal would have without one.
[[noreturn]] void end_by_signal(int signal);

// Kind of an entry as the directory listing tells it, before any status is read. Links and
// file systems that do not say are `unknown`.
enum class EntryHint { regular, directory, special, unknown };
struct DirEntry {
  const char* name;  // valid until the next call on the listing
  EntryHint hint;
};
struct Listing;
// Starts listing the directory open as dir, taking ownership of it; nullptr (and dir closed)
// on failure.
Listing* start_listing(File dir);
// The next entry in the directory's own order, "." and ".." included; false at the end.
bool next_entry(Listing* listing, DirEntry& entry);
// The directory the listing reads, to resolve its entries' names against.
File listing_dir(const Listing* listing);
void end_listing(Listing* listing);

}  // namespace vordex::os
