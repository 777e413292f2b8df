// Scratch files for tests, on every system the tests run on.
#pragma once

#include <string>

namespace vordex::test {

// A fresh directory, removed with all it holds when the test ends.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// The CRC-32 of bytes as a list writes it: eight lower-case hexadecimal digits.
std::string crc_text(const std::string& bytes);

}  // namespace vordex::test
