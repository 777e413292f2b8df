// What every system's layer does alike.

#include "platform/os.h"

#include <utility>

namespace vordex::os {

Listing::Listing(Listing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}

Listing& Listing::operator=(Listing&& other) noexcept {
  if (this != &other) {
    close();
    dir_ = std::exchange(other.dir_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Listing::~Listing() { close(); }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

}  // namespace vordex::os
