// The asks other ranks make of a serving rank (chunks to read, directories to list), queued
// by its post office for the threads that answer them.
#pragma once

#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "cluster/post_office.h"
#include "platform/mutex.h"
#include "platform/os.h"

namespace vordex::mpi {

template <typename Ask>
struct AskQueue {
  Mutex lock;
  CondVar asked;
  std::deque<Ask> asks GUARDED_BY(lock);
  bool stopping GUARDED_BY(lock) = false;
  std::vector<os::Thread> threads;  // the serving rank's main thread's alone
};

// The oldest ask, waiting for one; false once the queue stops.
template <typename Ask>
bool next_ask(AskQueue<Ask>& queue, Ask& ask) {
  const MutexLock guard(queue.lock);
  while (queue.asks.empty() && !queue.stopping) queue.asked.wait(queue.lock);
  if (queue.stopping) return false;
  ask = std::move(queue.asks.front());
  queue.asks.pop_front();
  return true;
}

// Queues an ask for the next thread free; throws std::bad_alloc.
template <typename Ask>
void queue_ask(AskQueue<Ask>& queue, Ask ask) {
  const MutexLock guard(queue.lock);
  queue.asks.push_back(std::move(ask));
  queue.asked.notify_one();
}

// A thread's whole work: answers each ask until the queue stops. work(ask) is what the answer
// tells, or throws std::bad_alloc, and the ask is declined (a value-initialised result), which
// the asker then does itself; send(ask, result) posts the answer. An answer that cannot be
// made for want of memory ends the process's part of the job.
template <typename Ask, typename Work, typename Send>
void answer_asks(AskQueue<Ask>& queue, PostOffice& office, Work work, Send send) {
  for (Ask ask; next_ask(queue, ask);) {
    try {
      decltype(work(ask)) result{};
      try {
        result = work(ask);
      } catch (const std::bad_alloc&) {
        result = {};
      }
      send(ask, result);
    } catch (const std::bad_alloc&) {
      fail(office, NO_MEMORY);
      return;
    }
  }
}

// Ends the threads: each finishes the ask it answers, and asks still queued are dropped.
template <typename Ask>
void stop_asks(AskQueue<Ask>& queue) {
  {
    const MutexLock guard(queue.lock);
    queue.stopping = true;
  }
  queue.asked.notify_all();
  queue.threads.clear();  // joins them
}

}  // namespace vordex::mpi
