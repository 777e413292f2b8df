#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os.h"

static_assert(AT_FDCWD == vordex::os::CURRENT_DIR);

namespace vordex::os {
namespace {

Info info_from(const struct stat& st) {
  Kind kind = S_ISREG(st.st_mode) ? Kind::regular : S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
  return {kind, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

int open_at(File dir, const char* name, int flags) {
  int fd;
  do fd = openat(dir, name, flags, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The kernel resolves at most PATH_MAX bytes per call; a longer path is resolved a run of
// whole components at a time, each from the directory the run before it reached.
int open_long(File dir, std::string_view path, int flags) {
  int base = dir;
  std::string piece;
  if (path.front() == '/') {
    base = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return -1;
    path.remove_prefix(1);
  }
  while (path.size() >= PATH_MAX) {
    const std::size_t cut = path.rfind('/', PATH_MAX - 2);
    if (cut == std::string_view::npos || cut == 0) {
      if (base != dir) close(base);
      errno = ENAMETOOLONG;
      return -1;
    }
    piece.assign(path.substr(0, cut));
    const int next = open_at(base, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base != dir) close(base);
    if (next < 0) return -1;
    base = next;
    path.remove_prefix(cut + 1);
  }
  piece.assign(path);
  const int fd = open_at(base, piece.c_str(), flags);
  if (base != dir) close(base);
  return fd;
}

}  // namespace

File open_for_reading(File dir, const char* name) {
  constexpr int FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::size_t length = std::strlen(name);
  const int fd = length >= PATH_MAX ? open_long(dir, std::string_view(name, length), FLAGS)
                                    : open_at(dir, name, FLAGS);
  return fd < 0 ? NO_FILE : fd;
}

File open_stream(const char* path) {
  const int fd = open_at(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  return fd < 0 ? NO_FILE : fd;
}

File open_directory(File dir, const char* name) {
  const int fd = open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  return fd < 0 ? NO_FILE : fd;
}

File create_truncated(const char* path) {
  const int fd = open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  return fd < 0 ? NO_FILE : fd;
}

bool close_file(File file) {
  return file < 0 || close(file) == 0;
}

std::optional<Info> info_of(File file) {
  struct stat st;
  if (fstat(file, &st) != 0) return std::nullopt;
  return info_from(st);
}

std::optional<Info> info_at(File dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, 0) != 0) return std::nullopt;
  return info_from(st);
}

bool entry_exists(File dir, const char* name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

long read_some(File file, void* buffer, std::size_t size) {
  ssize_t n;
  do n = read(file, buffer, size);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

long read_at(File file, void* buffer, std::size_t size, std::uint64_t offset) {
  ssize_t n;
  do n = pread(file, buffer, size, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

std::uint64_t position(File file) {
  const off_t at = lseek(file, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

bool write_all(File file, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(file, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool truncate_to(File file, std::uint64_t size) {
  return ftruncate(file, static_cast<off_t>(size)) == 0;
}

void advise_sequential(File file) { posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL); }

const char* last_error_text() { return std::strerror(errno); }

namespace {
constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};
}

void handle_interrupts(void (*handler)(int signal)) {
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

void block_interrupts(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : INTERRUPTS) sigaddset(&set, sig);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void end_by_signal(int sig) {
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

struct Listing {
  DIR* dir;
};

Listing* start_listing(File dir) {
  DIR* d = fdopendir(dir);
  if (d == nullptr) {
    close(dir);
    return nullptr;
  }
  return new Listing{d};
}

bool next_entry(Listing* listing, DirEntry& entry) {
  // A read error in the middle of a directory ends its listing like its end does.
  const dirent* e = readdir(listing->dir);
  if (e == nullptr) return false;
  entry.name = e->d_name;
  switch (e->d_type) {
    case DT_REG: entry.hint = EntryHint::regular; break;
    case DT_DIR: entry.hint = EntryHint::directory; break;
    case DT_FIFO: case DT_CHR: case DT_BLK: case DT_SOCK: entry.hint = EntryHint::special; break;
    default: entry.hint = EntryHint::unknown; break;
  }
  return true;
}

File listing_dir(const Listing* listing) { return dirfd(listing->dir); }

void end_listing(Listing* listing) {
  closedir(listing->dir);
  delete listing;
}

}  // namespace vordex::os
