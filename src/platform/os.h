// The operating system's files, directories, threads and interrupts, as the rest of the
// program needs them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What an open file carries besides its handle, which only one system needs: empty on POSIX.
#ifdef _WIN32
#include "platform/file_native_win.h"
#else
#include "platform/file_native_posix.h"
#endif

namespace vordex::os {

// An open file or directory; closed when it goes out of scope.
class File {
 public:
  // A POSIX descriptor or a Windows HANDLE.
  using Handle = std::intptr_t;
  static constexpr Handle NO_HANDLE = -1;

  File() = default;
  // Moved, since Windows' native part holds a path; on POSIX there is nothing to move.
  explicit File(Handle handle, FileNative native = {})
      : handle_(handle), native_(std::move(native)) {}  // NOLINT(performance-move-const-arg)
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  explicit operator bool() const { return handle_ != NO_HANDLE; }
  // Closes now; false if the system reports an error, such as a write it could not complete.
  bool close();
  Handle handle() const { return handle_; }
  const FileNative& native() const { return native_; }
  FileNative& native() { return native_; }

 private:
  Handle handle_ = NO_HANDLE;
  FileNative native_;
};

// What separates the components of the paths this system forms.
#ifdef _WIN32
inline constexpr char SEPARATOR = '\\';
#else
inline constexpr char SEPARATOR = '/';
#endif
// True for each byte this system reads as a separator in a path it is given.
constexpr bool is_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// The program's arguments as the system gave them, in UTF-8 (argv itself where that is what
// the system gives).
std::vector<std::string> arguments(int argc, char** argv);

enum class Kind { regular, directory, other };

struct Info {
  Kind kind;
  std::uint64_t size;
  std::uint64_t device;
  std::uint64_t inode;
};

// Every open below takes paths of any length the file system can resolve, longer than one
// system call takes. A name is resolved against dir; a path against the current directory.

// Opens read-only without ever blocking on a FIFO or taking a terminal.
File open_for_reading(const File& dir, const char* name);
File open_for_reading(const char* path);
// Opens read-only as an input stream: a FIFO waits for its writer and is read as it comes.
File open_input(const char* path);
// Opens only a directory; a closed File otherwise.
File open_directory(const File& dir, const char* name);
File open_directory(const char* path);
// Opens path for writing as a new list: creates it, takes an exclusive lock without waiting,
// then empties it if it is a regular file. A closed File if any of that fails, also when
// another process holds the lock; nothing is emptied then.
File create_exclusive(const char* path);
// The same for a path relative to dir (an absolute one as it is); with keep_contents, nothing
// is emptied, and writes go to the end.
File create_exclusive(const File& dir, const char* path, bool keep_contents);
// Makes path the current directory; false if it cannot be.
bool change_directory(const char* path);
// A second handle on standard input.
File duplicate_standard_input();
// Takes a shared lock on file, if it is a regular file, without waiting: the lock that
// create_exclusive's excludes, and that excludes it. False only when another holds that one
// (a build writing the list); true for anything else, also where the file system has no locks.
bool lock_shared(const File& file);

std::optional<Info> info_of(const File& file);
// Follows symbolic links.
std::optional<Info> info_at(const File& dir, const char* name);
std::optional<Info> info_at(const char* path);
// False only when no entry of that name is there at all (a dangling link is there).
bool entry_exists(const File& dir, const char* name);
// Whether the entry name in dir is a symbolic link (on Windows a link or junction) itself.
bool is_link_at(const File& dir, const char* name);
// True if a path this system is given never reaches a file of this name as its last
// component: Windows takes CON, NUL, COM1, nul.txt and the like for devices. A list must not
// name such a file, since its check could not read it. False everywhere else.
bool is_reserved_name(std::string_view name);
// Errors are values: the code of a failed call (last_error_code, taken at once) is asked
// about, never the last failed call itself, which whatever ran since may have changed.
//
// Whether a call failed because nothing of that name, or no directory on the way to it, is
// there.
bool not_found(int code);
// Whether a status call failed because of the entry itself: what its links lead to is not
// there, its links loop, or a directory on the way cannot be searched; not for a fault of the
// system, such as an I/O error.
bool entry_unreachable(int code);

// Bytes read (0 at the end), or -1 on a read error. Interrupted reads are retried. Moves the
// file's position, so one thread at a time.
long read_some(File& file, void* buffer, std::size_t size);
// True unless a read of file would wait for input that has not arrived yet: a pipe, FIFO,
// terminal or socket with nothing to read at this moment. Always true for a file on a disk.
bool input_ready(const File& file);
// Like read_some, at offset, without moving the file position; safe from several threads.
long read_at(const File& file, void* buffer, std::size_t size, std::uint64_t offset);
// The file position, where the next read_some starts.
std::uint64_t position(const File& file);
// Writes all bytes or returns false; then `written`, if given, says how many did reach the
// file before the failure.
bool write_all(const File& file, const void* data, std::size_t size, std::size_t* written = nullptr);
bool truncate_to(const File& file, std::uint64_t size);
// Renames `from` to `to`, both relative to dir, in one step that replaces whatever `to` was:
// a crash leaves one or the other there. Where the system cannot rename an open file
// (Windows), every handle on both must be closed first (REPLACE_NEEDS_CLOSED).
bool replace_file(const File& dir, const char* from, const char* to);
#if defined(_WIN32)
inline constexpr bool REPLACE_NEEDS_CLOSED = true;
#else
inline constexpr bool REPLACE_NEEDS_CLOSED = false;
#endif
// Removes the file name in dir; safe in a signal handler.
bool remove_file(const File& dir, const char* name);
// Brings the directory's entries (a rename in it) to the disk; true where there is no such call.
bool sync_directory(const File& dir);
// Brings what was written to the disk; true at once for what is not a regular file.
bool sync(const File& file);
// Starts writing the bytes of file from `from` up to `to` to the disk and returns without
// waiting for them; a sync still waits for whatever is not there yet. A hint: nothing
// happens where the system or the file cannot take it.
void start_writeback(const File& file, std::uint64_t from, std::uint64_t to);
void advise_sequential(const File& file);
// Brings the start of each open file (null or closed ones are skipped) into memory, all in one
// submission where the system takes one, so that neighbouring files reach the disk as one
// request; the bytes themselves are not kept, and each file's position stays where it was.
// `sizes` are the files' sizes as their status gave them. A hint: what it cannot do is left to
// the reads after.
void read_ahead_together(const File* const* files, const std::uint64_t* sizes, std::size_t count);
// Files of at most this size are brought in whole by reading their first page alone: a first
// read of a file reads ahead four times its size, here up to the file's end.
inline constexpr std::uint64_t READ_AHEAD_BY_A_PAGE = std::uint64_t{16} * 1024;
// Reads one submission takes at most; a longer batch is submitted in parts.
inline constexpr std::size_t READ_AHEAD_SUBMISSION = 256;
// Whether this thread can read ahead together (read_ahead_together is more than a no-op).
bool reads_ahead_together();

bool write_standard_output(const void* data, std::size_t size);
bool write_standard_error(const void* data, std::size_t size);
// True if standard error is a terminal (a console on Windows).
bool standard_error_is_terminal();
// Whether standard output goes to a terminal, where it shares the screen with standard error's.
bool standard_output_is_terminal();
// The columns of the terminal standard error goes to, now (it may be resized); 0 if unknown.
unsigned standard_error_columns();

// The system's code for the error of the last failed call, to keep; and its text, on the
// thread that shows it.
int last_error_code();
const char* error_text(int code);
// The text of the last failed call's error, for a message made at once.
inline const char* last_error_text() { return error_text(last_error_code()); }
// Whether the error is one of rights: the file, or a directory on the way, may not be reached.
bool is_denied(int code);
// Whether the error says nothing is there: no such file, or a link that leads nowhere.
bool is_missing(int code);
// Whether a directory may be searched: the names in it reached. True where the system cannot
// tell without trying.
bool can_search(const char* dir);
// Whether a call failed because the process or the system ran out of descriptors: a retry
// after closing some may succeed.
bool out_of_descriptors(int code);

// Makes standard input, output and error safe to use: any of them that is not open is held
// by a handle that fails every read or write, so no file the program opens can take its
// place and receive what was meant for the console.
void hold_standard_descriptors();
// A write to a pipe whose reader has gone then fails like any other write, instead of ending
// the process.
void survive_broken_pipe();

// Interrupts (on POSIX the signals INT, TERM and HUP; on Windows Ctrl-C, Ctrl-Break and the
// console closing) are handled on the main thread's behalf: no thread started through
// start_thread ever runs a handler, and a handler never runs while interrupts are held.
// Calls handler on any interrupt that the process was not started with orders to ignore.
// The handler gets a token that says which one came.
void handle_interrupts(void (*handler)(int interrupt));
// Holds interrupts back (or lets them through again) while the calling thread does something
// a handler must not see half done.
void hold_interrupts(bool held);
// From an interrupt handler: ends the process as that interrupt would have without one.
[[noreturn]] void end_by_interrupt(int interrupt);

// A thread of the program's own, joined when it goes out of scope (its body must have been
// told to return by then). Empty if it could not be started.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }
  explicit operator bool() const { return handle_ != 0; }
  // Waits for the body to return.
  void join();

 private:
  friend Thread start_thread(void (*body)(void* context), void* context);
  std::uintptr_t handle_ = 0;
};

// The stack a thread started through start_thread gets: what the readers' shallow calls need,
// and small, so that a process given little address space still has room for its work.
inline constexpr std::size_t THREAD_STACK_SIZE = std::size_t{256} * 1024;
// Runs body(context) on a new thread with a stack of THREAD_STACK_SIZE; an empty Thread if
// none can be started, which is no error: the caller does the work itself.
Thread start_thread(void (*body)(void* context), void* context);
// Waits until value may no longer be old; may also return early. The system's own wait on an
// address, which no wake-up between the caller's last look and the wait can be lost to.
void wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t old);
// Wakes one thread waiting on value, after the change was stored.
void wake_one_waiter(std::atomic<std::uint32_t>& value);
// Wakes every thread waiting on value, after the change was stored.
void wake_all_waiters(std::atomic<std::uint32_t>& value);
// How often the calling thread has waited for something the system had to wait for (a read
// from a disk, a lock held elsewhere) since it started: its voluntary context switches. 0
// where counts_thread_waits() is false.
std::uint64_t thread_waits();
bool counts_thread_waits();
// How many threads this process can run at once: the CPUs it may run on (its affinity mask),
// or fewer where a CPU quota (a cgroup's) allows fewer; at least 1.
unsigned hardware_threads();
// The CPUs this process may run on, a bit each (CPU n: bit n % 64 of word n / 64), for
// processes to tell whether they run on the same ones; none where the system cannot tell.
struct ProcessorSet {
  std::array<std::uint64_t, 16> bits{};
};
ProcessorSet processors_of_this_process();
// Whether two sets have a CPU in common.
bool share_a_processor(const ProcessorSet& a, const ProcessorSet& b);
// Raises the soft limit on open descriptors to the hard one: the walk and the readers can use
// them, and the program starts no other that could mind.
void raise_open_file_limit();
// How many descriptors this process may have open at once.
std::uint64_t open_file_limit();
// How many bytes of address space this process may have (ulimit -v); UINT64_MAX for no limit.
std::uint64_t address_space_limit();
// How many bytes of address space this process has mapped now (its code, its libraries and
// what they took, such as MPI's); 0 where the system does not say.
std::uint64_t address_space_used();
// Under an address-space limit, keeps the C library's allocation arenas to a quarter of it.
// Before the process starts any thread.
void bound_allocator_arenas();

// Whether threads can take descriptor tables of their own and still reach the directories
// open in the process's. Asked first on the main thread, whose table stays the process's.
bool own_descriptor_tables_work();
// A descriptor table of the calling thread's own, so that its opens and closes take no lock
// that the process's other threads take (on many cores that lock is where they queue). It
// keeps only the standard descriptors and what copy_of_directory needs; what the thread opens
// from then on, and the threads it starts, no other thread can reach. False, the thread's
// table unchanged, where the system gives none.
bool take_own_descriptor_table();
// A descriptor in the calling thread's table for dir, which is open in the process's.
File copy_of_directory(const File& dir);

// Kind of an entry as the directory listing tells it, before any status is read. Links and
// file systems that do not say are `unknown`.
enum class EntryHint { regular, directory, special, unknown };
struct DirEntry {
  const char* name;  // valid until the next call on the listing
  EntryHint hint;
};

// Bytes of a directory's entries a listing asks the system for at a time.
inline constexpr std::size_t LISTING_BUFFER_SIZE = std::size_t{32} * 1024;

// Whether listings take the entries the system hides (Windows' hidden and system attributes),
// for the whole process: told before any directory is listed. No such entries elsewhere.
void list_hidden_entries(bool take);

// The entries of an open directory in the directory's own order, "." and ".." included.
// Entries the system hides (Windows' hidden and system attributes) are left out, unless
// list_hidden_entries said otherwise.
class Listing {
 public:
  Listing() = default;
  // Reads dir, which must stay open as long as the listing is read.
  explicit Listing(const File& dir) : dir_(&dir) {}
  Listing(Listing&& other) noexcept;
  Listing& operator=(Listing&& other) noexcept;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing();

  // The next entry; false at the end, or when reading the directory fails part-way.
  bool next(DirEntry& entry);
  // Lets go of the directory; next() reports the end from then on.
  void close();
  // Not closed (nor made empty): next() may still find entries.
  bool is_open() const { return dir_ != nullptr; }

 private:
  struct State;  // what the system's listing calls need between entries
  const File* dir_ = nullptr;
  State* state_ = nullptr;
};

// True if device (as Info::device gives it) is a rotating disk, where reading several files
// at once makes every read wait for the heads to move; false where the system cannot tell.
bool on_rotating_disk(std::uint64_t device);

}  // namespace vordex::os
