// The floor for whole runs: what it takes to walk a tree (or read a list of paths), open,
// read and close every file on N threads, with no checksum and no output. vordex can only
// come close to it.
//   floor THREADS DIR            walk DIR, read every regular file below it
//   floor THREADS --list LIST    read the files a vordex list names (plain names only)

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> walk(const std::string& dir) {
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

void read_all(const std::vector<std::string>& files, std::atomic<std::size_t>& next) {
  static thread_local char buffer[256 * 1024];
  for (std::size_t i; (i = next++) < files.size();) {
    const int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor THREADS DIR | floor THREADS --list LIST\n");
    return 1;
  }
  const unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[1])));
  const bool from_list = std::string(argv[2]) == "--list" && argc > 3;
  const std::vector<std::string> files = from_list ? listed(argv[3]) : walk(argv[2]);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(read_all, std::cref(files), std::ref(next));
  read_all(files, next);
  for (auto& t : pool) t.join();
  return 0;
}
