// A standard descriptor of the test process sent elsewhere for a while, to see what the
// program's own layers write to it.
#pragma once

#include <string>
#include <vector>

namespace vordex::test {

// While it lives, `fd` writes to a socket that keeps each write apart, as a message of its own.
class CapturedWrites {
 public:
  explicit CapturedWrites(int fd);
  ~CapturedWrites();
  CapturedWrites(const CapturedWrites&) = delete;
  CapturedWrites& operator=(const CapturedWrites&) = delete;
  // The writes made since the last call, each whole, in order.
  std::vector<std::string> writes();

 private:
  int fd_, saved_, reading_;
};

}  // namespace vordex::test
