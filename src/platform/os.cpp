// What every system's layer does alike.

#include <thread>
#include <utility>

#include "platform/os.h"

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

unsigned hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace vordex::os
