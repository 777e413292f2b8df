// What every system's layer does alike.

#include "platform/os.h"

#include <utility>

namespace vordex::os {

// The source keeps null pointers, so state_ has a single holder.
Listing::Listing(Listing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}

Listing& Listing::operator=(Listing&& other) noexcept {
  // Moving onto itself would otherwise close the listing and lose its place.
  if (this != &other) {
    close();
    dir_ = std::exchange(other.dir_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Listing::~Listing() { close(); }

bool share_a_processor(const ProcessorSet& a, const ProcessorSet& b) {
  for (std::size_t i = 0; i < a.bits.size(); ++i)
    if ((a.bits[i] & b.bits[i]) != 0) return true;
  // Also the answer when either set is empty, as where the system cannot tell.
  return false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Overwriting a live handle would leave its thread unjoined; this blocks until that thread's
    // body returns.
    join();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

}  // namespace vordex::os
