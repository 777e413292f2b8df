// A first-in first-out queue in one block of memory that is reused as items are taken, for the
// scheduler's queue of lines and files: std::deque gives back and asks for a block every few
// items, which for a queue with an item per file was an allocation and a free every few files.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vordex {

template <typename T>
class FifoRing {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return items_[first_]; }
  // When there is no memory to grow, throws with the queue as it was.
  void push_back(T item) {
    if (count_ == items_.size()) grow();
    items_[(first_ + count_) & (items_.size() - 1)] = std::move(item);
    ++count_;
  }
  // The item's place is reused: what it held is given back now, not when it is overwritten.
  void pop_front() {
    items_[first_] = T();
    first_ = (first_ + 1) & (items_.size() - 1);
    --count_;
  }

 private:
  void grow() {
    std::vector<T> bigger(items_.empty() ? MIN_SIZE : items_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(items_[(first_ + i) & (items_.size() - 1)]);
    items_.swap(bigger);
    first_ = 0;
  }
  static constexpr std::size_t MIN_SIZE = 64;  // a power of two, as every size after it

  std::vector<T> items_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vordex
