// The asks other ranks make of a serving rank (chunks to read, directories to list), queued
// by its post office for the threads that answer them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace vordex::mpi {

template <typename Ask>
struct AskQueue {
  std::mutex lock;
  std::condition_variable asked;
  std::deque<Ask> asks;
  bool stopping = false;
  std::vector<os::Thread> threads;
};

// The oldest ask, waiting for one; false once the queue stops.
template <typename Ask>
bool next_ask(AskQueue<Ask>& queue, Ask& ask) {
  std::unique_lock lk(queue.lock);
  queue.asked.wait(lk, [&] { return !queue.asks.empty() || queue.stopping; });
  if (queue.stopping) return false;
  ask = std::move(queue.asks.front());
  queue.asks.pop_front();
  return true;
}

// Queues an ask for the next thread free; throws std::bad_alloc.
template <typename Ask>
void queue_ask(AskQueue<Ask>& queue, Ask ask) {
  const std::lock_guard guard(queue.lock);
  queue.asks.push_back(std::move(ask));
  queue.asked.notify_one();
}

// Ends the threads: each finishes the ask it answers, and asks still queued are dropped.
template <typename Ask>
void stop_asks(AskQueue<Ask>& queue) {
  {
    const std::lock_guard guard(queue.lock);
    queue.stopping = true;
  }
  queue.asked.notify_all();
  queue.threads.clear();  // joins them
}

}  // namespace vordex::mpi
