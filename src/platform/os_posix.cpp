#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os.h"
#include "platform/sysfs_linux.h"

namespace vordex::os {
namespace {

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

int descriptor_of(const File& file) { return static_cast<int>(file.handle()); }

Info info_from(const struct stat& st) {
  Kind kind = S_ISREG(st.st_mode) ? Kind::regular : S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
  return {kind, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

int open_at(int dir, const char* name, int flags) {
  int fd;
  do fd = openat(dir, name, flags, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Where a path resolves: a directory and a name in it. The kernel resolves at most PATH_MAX
// bytes per call, so a longer path is resolved a run of whole components at a time, each from
// the directory the run before it reached, and only its final run is left as the name.
struct Resolved {
  bool ok = true;  // false: errno says why the path cannot be resolved
  int dir = AT_FDCWD;
  bool owns_dir = false;
  std::string last;
  const char* name = nullptr;

  Resolved() = default;
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  ~Resolved() { set_dir(-1, false); }
  void set_dir(int fd, bool owned) {
    if (owns_dir) {
      const int saved = errno;
      ::close(dir);
      errno = saved;
    }
    dir = fd;
    owns_dir = owned;
  }
};

// Skips the separators at the start of rest.
void skip_separators(std::string_view& rest) {
  const std::size_t first = rest.find_first_not_of('/');
  rest.remove_prefix(first == std::string_view::npos ? rest.size() : first);
}

void resolve(int dir, const char* path, Resolved& r) {
  r.dir = dir;
  r.name = path;
  std::string_view rest(path);
  if (rest.size() < PATH_MAX) return;
  // Read in place, not copied: a path may be as long as memory allows. A run of slashes is
  // one separator, and a run cut at its start must not leave the rest looking like an
  // absolute path.
  if (rest.front() == '/') {
    r.set_dir(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC), true);
    skip_separators(rest);
  }
  std::string piece;
  while (r.dir != -1 && rest.size() >= PATH_MAX) {
    const std::size_t cut = rest.rfind('/', PATH_MAX - 2);
    if (cut == std::string_view::npos || cut == 0) {
      r.ok = false;
      errno = ENAMETOOLONG;
      return;
    }
    piece.assign(rest.substr(0, cut));
    r.set_dir(open_at(r.dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), true);
    rest.remove_prefix(cut + 1);
    skip_separators(rest);
  }
  if (r.dir == -1) {
    r.ok = false;
    return;
  }
  r.last.assign(rest);
  r.name = r.last.c_str();
}

File open_path(int dir, const char* path, int flags) {
  Resolved r;
  resolve(dir, path, r);
  return File(r.ok ? open_at(r.dir, r.name, flags) : -1);
}

std::optional<Info> stat_path(int dir, const char* path) {
  Resolved r;
  resolve(dir, path, r);
  struct stat st;
  if (!r.ok || fstatat(r.dir, r.name, &st, 0) != 0) return std::nullopt;
  return info_from(st);
}

constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)), native_() {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, NO_HANDLE);
  }
  return *this;
}

File::~File() { close(); }

bool File::close() {
  if (handle_ == NO_HANDLE) return true;
  // The descriptor is gone whatever close reports, even when interrupted: never retry it.
  return ::close(static_cast<int>(std::exchange(handle_, NO_HANDLE))) == 0;
}

File open_for_reading(const File& dir, const char* name) { return open_path(descriptor_of(dir), name, READ_FLAGS); }
File open_for_reading(const char* path) { return open_path(AT_FDCWD, path, READ_FLAGS); }

File open_input(const char* path) { return open_path(AT_FDCWD, path, O_RDONLY | O_CLOEXEC); }

File open_directory(const File& dir, const char* name) { return open_path(descriptor_of(dir), name, DIRECTORY_FLAGS); }
File open_directory(const char* path) { return open_path(AT_FDCWD, path, DIRECTORY_FLAGS); }

namespace {
File create_exclusive_at(int dir, const char* path, bool keep_contents) {
  File file(open_at(dir, path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (keep_contents ? O_APPEND : 0)));
  if (!file) return file;
  int locked;
  do locked = flock(descriptor_of(file), LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  // Only another holder refuses the list; a file system without locks still gets it.
  if (locked != 0 && errno == EWOULDBLOCK) return File();
  struct stat st;
  if (fstat(descriptor_of(file), &st) != 0) return File();
  if (!keep_contents && S_ISREG(st.st_mode) && ftruncate(descriptor_of(file), 0) != 0) return File();
  return file;
}
}  // namespace

File create_exclusive(const char* path) { return create_exclusive_at(AT_FDCWD, path, false); }
File create_exclusive(const File& dir, const char* path, bool keep_contents) {
  return create_exclusive_at(descriptor_of(dir), path, keep_contents);
}

bool change_directory(const char* path) {
  Resolved r;
  resolve(AT_FDCWD, path, r);
  if (!r.ok) return false;
  if (r.dir == AT_FDCWD) return chdir(r.name) == 0;
  const int fd = open_at(r.dir, r.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool changed = fchdir(fd) == 0;
  ::close(fd);
  return changed;
}

File duplicate_standard_input() { return File(fcntl(0, F_DUPFD_CLOEXEC, 0)); }

bool lock_shared(const File& file) {
  struct stat st;
  if (fstat(descriptor_of(file), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  int locked;
  do locked = flock(descriptor_of(file), LOCK_SH | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  return locked == 0 || errno != EWOULDBLOCK;
}

std::optional<Info> info_of(const File& file) {
  struct stat st;
  if (fstat(descriptor_of(file), &st) != 0) return std::nullopt;
  return info_from(st);
}

std::optional<Info> info_at(const File& dir, const char* name) { return stat_path(descriptor_of(dir), name); }
std::optional<Info> info_at(const char* path) { return stat_path(AT_FDCWD, path); }

bool entry_exists(const File& dir, const char* name) {
  struct stat st;
  return fstatat(descriptor_of(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool is_link_at(const File& dir, const char* name) {
  struct stat st;
  return fstatat(descriptor_of(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A name too long for the file system names nothing there either.
bool not_found(int code) { return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG; }

bool entry_unreachable(int code) {
  return code == ENOENT || code == ELOOP || code == ENOTDIR || code == EACCES || code == ENAMETOOLONG;
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

long read_some(File& file, void* buffer, std::size_t size) {
  ssize_t n;
  do n = read(descriptor_of(file), buffer, size);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

bool input_ready(const File& file) {
  struct stat st;
  if (fstat(descriptor_of(file), &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return true;
  pollfd p{descriptor_of(file), POLLIN, 0};
  int n;
  do n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  // An end of input or an error is ready too: the read says which.
  return n != 0;
}

long read_at(const File& file, void* buffer, std::size_t size, std::uint64_t offset) {
  ssize_t n;
  do n = pread(descriptor_of(file), buffer, size, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

std::uint64_t position(const File& file) {
  const off_t at = lseek(descriptor_of(file), 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

namespace {
bool write_all_to(int fd, const void* data, std::size_t size, std::size_t* written = nullptr) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = done;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return true;
}
}  // namespace

bool write_all(const File& file, const void* data, std::size_t size, std::size_t* written) {
  return write_all_to(descriptor_of(file), data, size, written);
}
bool write_standard_output(const void* data, std::size_t size) { return write_all_to(STDOUT_FILENO, data, size); }
bool write_standard_error(const void* data, std::size_t size) { return write_all_to(STDERR_FILENO, data, size); }

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }
bool standard_output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
unsigned standard_error_columns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool truncate_to(const File& file, std::uint64_t size) {
  return ftruncate(descriptor_of(file), static_cast<off_t>(size)) == 0;
}

bool replace_file(const File& dir, const char* from, const char* to) {
  return renameat(descriptor_of(dir), from, descriptor_of(dir), to) == 0;
}

bool remove_file(const File& dir, const char* name) { return unlinkat(descriptor_of(dir), name, 0) == 0; }

bool sync_directory(const File& dir) { return fsync(descriptor_of(dir)) == 0 || errno == EINVAL; }

void start_writeback(const File& file, std::uint64_t from, std::uint64_t to) {
#if defined(__linux__)
  if (to > from)
    sync_file_range(descriptor_of(file), static_cast<off64_t>(from), static_cast<off64_t>(to - from),
                    SYNC_FILE_RANGE_WRITE);
#else
  static_cast<void>(file);
  static_cast<void>(from);
  static_cast<void>(to);
#endif
}

bool sync(const File& file) {
  struct stat st;
  if (fstat(descriptor_of(file), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || fsync(descriptor_of(file)) == 0;
}

void advise_sequential(const File& file) { posix_fadvise(descriptor_of(file), 0, 0, POSIX_FADV_SEQUENTIAL); }

int last_error_code() { return errno; }
const char* error_text(int code) { return std::strerror(code); }
bool is_denied(int code) { return code == EACCES || code == EPERM; }
bool is_missing(int code) { return code == ENOENT || code == ENOTDIR; }
bool can_search(const char* dir) { return access(dir, X_OK) == 0; }

bool out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened the other way round, so that using it fails instead of vanishing silently.
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      ::close(held);
    }
  }
}

void survive_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void handle_interrupts(void (*handler)(int interrupt)) {
  for (int sig : INTERRUPTS) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    for (int other : INTERRUPTS) sigaddset(&act.sa_mask, other);
    sigaction(sig, &act, nullptr);
  }
}

void hold_interrupts(bool held) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : INTERRUPTS) sigaddset(&set, sig);
  pthread_sigmask(held ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void end_by_interrupt(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Reached only if the signal somehow did not end the process; cppcheck takes raise() for
  // a function that never returns, which it is not.
  // cppcheck-suppress unreachableCode
  _exit(128 + sig);
}

namespace {
struct ThreadStart {
  void (*body)(void*);
  void* context;
};

void* run_thread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.context);
  return nullptr;
}
}  // namespace

void Thread::join() {
  if (handle_ == 0) return;
  pthread_join(static_cast<pthread_t>(std::exchange(handle_, 0)), nullptr);
}

Thread start_thread(void (*body)(void* context), void* context) {
  ThreadStart* const start = new (std::nothrow) ThreadStart();
  if (start == nullptr) return {};
  *start = {body, context};
  // The new thread inherits the mask of the moment it is made.
  sigset_t all, old;
  sigemptyset(&all);
  for (int sig : INTERRUPTS) sigaddset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, THREAD_STACK_SIZE);
  pthread_t thread;
  // No thread to be had (limits, memory) is no error: the caller works alone.
  const bool started = pthread_create(&thread, &attr, run_thread, start) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  Thread made;
  if (started)
    made.handle_ = static_cast<std::uintptr_t>(thread);
  else
    delete start;
  return made;
}

std::uint64_t open_file_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

unsigned hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus <= 0) cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (cpus <= 0) cpus = 1;
  const unsigned quota = cgroup_cpu_quota("/sys/fs/cgroup", "/proc/self/cgroup");
  return quota > 0 ? std::min(static_cast<unsigned>(cpus), quota) : static_cast<unsigned>(cpus);
}

ProcessorSet processors_of_this_process() {
  ProcessorSet processors;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  constexpr std::size_t WORD = 64;
  for (std::size_t cpu = 0; cpu < processors.bits.size() * WORD && cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) processors.bits[cpu / WORD] |= std::uint64_t{1} << (cpu % WORD);
  return processors;
}

void raise_open_file_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t address_space_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t address_space_used() {
  // The first field of statm: the pages mapped, in a line of a few numbers.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  std::uint64_t pages = 0;
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) pages = pages * 10 + static_cast<std::uint64_t>(*c - '0');
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void bound_allocator_arenas() {
#if defined(__GLIBC__)
  // Each thread that allocates gets an arena of its own, up to eight per core, and each arena
  // takes 64 MiB of address space when it is made: under a limit of a gigabyte, the threads'
  // arenas would take it all before their stacks and buffers could be had.
  constexpr std::uint64_t ARENA_RESERVE = std::uint64_t{64} << 20;
  const std::uint64_t space = address_space_limit();
  if (space == UINT64_MAX) return;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const std::uint64_t usual = 8 * static_cast<std::uint64_t>(std::max(cores, 1L));
  const std::uint64_t room = std::max<std::uint64_t>(space / 4 / ARENA_RESERVE, 1);
  // Only ever fewer than the library would make anyway.
  if (room < usual) mallopt(M_ARENA_MAX, static_cast<int>(room));
#endif
}

// A thread's own descriptor table: close_range's unshare copies the process's table for the
// thread and closes in the copy what it does not keep. A directory open in the process's table
// reaches the thread through pidfd_getfd on the main thread (the thread group's leader, whose
// table stays the process's), which gives the thread a descriptor of the same open directory:
// names resolve in it exactly as in the original, whatever became of the directory's path.
// Under the thread sanitizer, which follows descriptors by their number across all threads,
// every thread keeps the process's table.
#if defined(__linux__) && defined(SYS_close_range) && defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd) && \
    !defined(__SANITIZE_THREAD__)
#define VORDEX_OWN_TABLES 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#undef VORDEX_OWN_TABLES
#endif
#endif

#if defined(VORDEX_OWN_TABLES)
namespace {

constexpr unsigned CLOSE_RANGE_UNSHARE_FLAG = 1U << 1;

// The main thread's pidfd, open in the process's table (and so in every copy made after it),
// or -1 where a thread cannot have a table of its own here or copy descriptors into it.
int leader_pidfd() {
  static const int pidfd = [] {
    // A range that ends before it begins is refused by any system with close_range (which
    // has had its unshare since it came), and closes nothing.
    if (syscall(SYS_close_range, 1U, 0U, 0U) == 0 || errno != EINVAL) return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0U));
    if (fd < 0) return -1;
    // A system that does not allow the copy (a seccomp filter, say) says so to the first try.
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, fd, fd, 0U));
    if (copy < 0) {
      ::close(fd);
      return -1;
    }
    ::close(copy);
    return fd;
  }();
  return pidfd;
}

}  // namespace

bool own_descriptor_tables_work() { return leader_pidfd() >= 0; }

bool take_own_descriptor_table() {
  const int keep = leader_pidfd();
  if (keep < 0) return false;
  // The standard descriptors stay, so that nothing this thread opens takes their numbers.
  const unsigned first_closed = keep >= 3 ? static_cast<unsigned>(keep) + 1 : 3U;
  if (syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_UNSHARE_FLAG) != 0) return false;
  if (keep > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(keep) - 1, 0U);
  return true;
}

File copy_of_directory(const File& dir) {
  return File(static_cast<int>(syscall(SYS_pidfd_getfd, leader_pidfd(), descriptor_of(dir), 0U)));
}
#else
bool own_descriptor_tables_work() { return false; }
bool take_own_descriptor_table() { return false; }
File copy_of_directory(const File&) { return File(); }
#endif

// The C++ library waits on a futex here.
void wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t old) { value.wait(old); }
void wake_one_waiter(std::atomic<std::uint32_t>& value) { value.notify_one(); }
void wake_all_waiters(std::atomic<std::uint32_t>& value) { value.notify_all(); }

std::uint64_t thread_waits() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

bool counts_thread_waits() { return true; }

struct Listing::State {
  unsigned char buffer[LISTING_BUFFER_SIZE];
  std::size_t pos = 0, end = 0;
};

void Listing::close() {
  dir_ = nullptr;
  delete std::exchange(state_, nullptr);
}

bool Listing::next(DirEntry& entry) {
  if (dir_ == nullptr || !*dir_) return false;
  if (state_ == nullptr) state_ = new State;
  State& s = *state_;
  if (s.pos == s.end) {
    ssize_t n;
    do n = getdents64(descriptor_of(*dir_), s.buffer, LISTING_BUFFER_SIZE);
    while (n < 0 && errno == EINTR);
    // A read error in the middle of a directory ends its listing like its end does.
    if (n <= 0) return false;
    s.pos = 0;
    s.end = static_cast<std::size_t>(n);
  }
  dirent64 record;
  std::memcpy(&record, s.buffer + s.pos, offsetof(dirent64, d_name));
  entry.name = reinterpret_cast<const char*>(s.buffer + s.pos + offsetof(dirent64, d_name));
  s.pos += record.d_reclen;
  switch (record.d_type) {
    case DT_REG:
      entry.hint = EntryHint::regular;
      break;
    case DT_DIR:
      entry.hint = EntryHint::directory;
      break;
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      entry.hint = EntryHint::special;
      break;
    default:
      entry.hint = EntryHint::unknown;
      break;
  }
  return true;
}

bool on_rotating_disk(std::uint64_t device) { return sysfs_rotating(device, "/sys"); }

bool is_reserved_name(std::string_view) { return false; }

void list_hidden_entries(bool) {}

}  // namespace vordex::os
