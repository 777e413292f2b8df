// The floor for whole runs: what it takes to walk a tree (or read a list of paths), open,
// read and close every file on N threads, with no checksum and no output. vordex can only
// come close to it.
//   floor THREADS DIR            walk DIR on all threads (a shared queue of directories) and
//                                read every regular file below it; names that begin with a dot
//                                are left out, as vordex leaves them
//   floor THREADS --serial DIR   the same, the walk on one thread first
//   floor THREADS --status DIR   the same, with each file's status read on the open file before
//                                it is read, as a build must to read regular files only
//   floor THREADS --list LIST    read the files a vordex list names (plain names only), each
//                                after a status, as a check does
//   floor THREADS --own DIR      the honest floor of a build: walk on all threads, each with a
//   floor THREADS --own --list LIST   descriptor table of its own (unshare(CLONE_FILES)), as
//                                vordex's readers have, the status read on each open file, and
//                                one read for a small file, none past its end; with --list, the
//                                honest floor of a check, each file opened by its path

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BUFFER_SIZE = 256 * 1024;

// Set before any thread starts.
bool status_after_open = false;
bool own_tables = false;  // each thread its own descriptor table, and no read past a file's end

// A descriptor table of the calling thread's own, where asked for.
void take_own_table() {
  if (own_tables) unshare(CLONE_FILES);
}

void read_file(int dir, const char* name, char* buffer) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if ((status_after_open || own_tables) && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return;
  }
  long total = 0;
  for (ssize_t n; (n = read(fd, buffer, BUFFER_SIZE)) > 0;) {
    total += n;
    // The read that would find nothing is not made once the file's size is in.
    if (own_tables && static_cast<std::size_t>(n) < BUFFER_SIZE && total >= st.st_size) break;
  }
  close(fd);
}

// Directories still to read, shared by every thread; the walk is over once it is empty and no
// thread is reading one, since only a thread reading a directory adds to it.
struct Walk {
  std::mutex lock;
  std::condition_variable more;
  std::deque<std::string> dirs;
  unsigned busy = 0;
};

void walk_on(Walk& w) {
  take_own_table();
  std::vector<char> buffer(BUFFER_SIZE);
  for (;;) {
    std::string path;
    {
      std::unique_lock lk(w.lock);
      w.more.wait(lk, [&] { return !w.dirs.empty() || w.busy == 0; });
      if (w.dirs.empty()) return;
      path = std::move(w.dirs.front());
      w.dirs.pop_front();
      ++w.busy;
    }
    std::vector<std::string> found;
    if (DIR* d = opendir(path.c_str())) {
      const int fd = dirfd(d);
      while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN || type == DT_LNK) {
          struct stat st;
          if (fstatat(fd, e->d_name, &st, 0) != 0) continue;
          type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG)
          read_file(fd, e->d_name, buffer.data());
        else if (type == DT_DIR)
          found.push_back(path + "/" + e->d_name);
      }
      closedir(d);
    }
    {
      const std::lock_guard guard(w.lock);
      for (std::string& dir : found) w.dirs.push_back(std::move(dir));
      --w.busy;
    }
    w.more.notify_all();
  }
}

std::vector<std::string> walk_serially(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  return files;
}

std::vector<std::string> listed(const std::string& list) {
  std::vector<std::string> files;
  std::ifstream in(list);
  for (std::string crc, path; in >> crc >> path;) files.push_back(path);
  return files;
}

void read_all(const std::vector<std::string>& files, std::atomic<std::size_t>& next, bool status_first) {
  take_own_table();
  std::vector<char> buffer(BUFFER_SIZE);
  for (std::size_t i; (i = next++) < files.size();) {
    struct stat st;
    // With tables of their own, the status is read on the open file, as vordex's readers do.
    if (status_first && !own_tables && (stat(files[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
    read_file(AT_FDCWD, files[i].c_str(), buffer.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: floor THREADS [--own] [--status] DIR | floor THREADS --serial DIR | "
                 "floor THREADS [--own] --list LIST\n");
    return 1;
  }
  const unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[1])));
  std::string how = argv[2];
  if (how == "--own") {
    own_tables = true;
    ++argv;
    --argc;
    how = argv[2];
  }
  std::vector<std::thread> pool;
  if (how != "--list" && how != "--serial") {
    status_after_open = how == "--status";
    if (status_after_open && argc < 4) return 1;
    Walk w;
    w.dirs.push_back(status_after_open ? argv[3] : how);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(walk_on, std::ref(w));
    walk_on(w);
    for (auto& t : pool) t.join();
    return 0;
  }
  if (argc < 4) return 1;
  const bool from_list = how == "--list";
  const std::vector<std::string> files = from_list ? listed(argv[3]) : walk_serially(argv[3]);
  std::atomic<std::size_t> next{0};
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(read_all, std::cref(files), std::ref(next), from_list);
  read_all(files, next, from_list);
  for (auto& t : pool) t.join();
  return 0;
}
