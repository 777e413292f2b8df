// What every system's layer does alike.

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



}  // namespace vordex::os
