#include "sched/listers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace vordex {

struct Listers;
constexpr unsigned HERE = ~0u;
// How long the oldest directory waiting may wait for the listers here before remote ones take
// some: about a directory's listing on a slow file system, and far more than on a fast one.
constexpr auto ELSEWHERE_AFTER = std::chrono::milliseconds(2);
struct ListerStart {
  Listers* listers;
  unsigned remote;  // its index among the remote listers, or HERE
};

// A directory is listed far less often than a file is read, and listing one takes system
// calls: one lock for the whole queue costs nothing that shows.
struct Listers {
  enum class State { asked, listing, listed, taken };
  struct Request {
    std::shared_ptr<const os::File> parent;
    std::string name;
    std::string path;  // parent's path and name, for remote listers
    std::chrono::steady_clock::time_point asked_at;
    ListedDir listed;
    State state = State::asked;
  };

  Mutex lock;
  CondVar work;            // listers here wait here for requests, or the end
  CondVar work_elsewhere;  // and remote ones here
  CondVar done;            // the owner waits here for a listing
  // By ticket, from first_ticket on. A request a lister has taken is its own until it is
  // listed: its fields are written without the lock then, the request found through its
  // pointer, since no request from the oldest not taken on is removed meanwhile.
  std::deque<Request> requests GUARDED_BY(lock);
  std::uint64_t first_ticket GUARDED_BY(lock) = 0;
  std::deque<std::uint64_t> unlisted GUARDED_BY(lock);  // tickets no lister took yet, oldest first
  std::size_t not_taken = 0;                            // asked and not taken back: the owner's alone
  unsigned busy GUARDED_BY(lock) = 0;                   // listers listing now
  unsigned idle GUARDED_BY(lock) = 0;                   // listers here waiting for requests
  unsigned idle_elsewhere GUARDED_BY(lock) = 0;         // remote ones
  // Beside listers here, a remote lister takes a request only once the oldest has waited
  // ELSEWHERE_AFTER, when the listers here fall behind, and then the newest: its answer takes
  // a round trip, which the walk, taking listings in order, would wait for if it were the next
  // one. One idle remote lister watches the clock; the others sleep until it goes to list.
  // Set before the threads start, and only read after.
  bool here_too = false;                  // there are listers here
  const RemoteListers* remote = nullptr;  // null: every lister lists here
  unsigned remote_count = 0;              // of its listers, those used
  bool watching GUARDED_BY(lock) = false;
  bool owner_waiting GUARDED_BY(lock) = false;  // the owner waits for a listing
  bool stopping GUARDED_BY(lock) = false;
  // Each thread's start stays where it is while the thread runs; only the threads read them,
  // through the pointer each was started with, which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  std::vector<ListerStart> starts;
  std::vector<os::Thread> threads;
};

namespace {

// The requests one lister lists at once, taken out of the queue.
struct Batch {
  std::array<Listers::Request*, MAX_LISTED_AT_ONCE> requests{};
  std::array<std::shared_ptr<const os::File>, MAX_LISTED_AT_ONCE> parents;
  std::array<std::string, MAX_LISTED_AT_ONCE> names, paths;
  std::array<ListedDir, MAX_LISTED_AT_ONCE> listed;
  std::size_t count = 0;
};

// Listers elsewhere list by path, and each listing is checked here against the directory.
void list_elsewhere(const Listers& l, unsigned lister, Batch& b) noexcept {
  std::array<ListedElsewhere, MAX_LISTED_AT_ONCE> there;
  const bool asked = l.remote->list(lister, b.paths.data(), b.count, there.data());
  for (std::size_t i = 0; i < b.count; ++i)
    b.listed[i] =
        asked ? adopt_listing(b.parents[i], b.names[i], std::move(there[i])) : list_directory(b.parents[i], b.names[i]);
}

// Wakes a lister for what waits, if one is idle: each wake is a system call, which the owner,
// asking, is spared by the listers waking each other.
void wake_for_work(Listers& l) REQUIRES(l.lock) {
  if (l.unlisted.empty()) return;
  if (l.idle > 0) l.work.notify_one();
  if (!l.watching && l.idle_elsewhere > 0) l.work_elsewhere.notify_one();
}

// A remote lister waits until a request is its to take, or the listers stop.
void wait_for_work_elsewhere(Listers& l) REQUIRES(l.lock) {
  bool watching = false;
  ++l.idle_elsewhere;
  while (!l.stopping) {
    if (l.unlisted.empty() || (l.watching && !watching)) {
      if (watching) l.watching = watching = false;
      l.work_elsewhere.wait(l.lock);
      continue;
    }
    l.watching = watching = true;
    const auto due = l.here_too ? l.requests[l.unlisted.front() - l.first_ticket].asked_at + ELSEWHERE_AFTER
                                : std::chrono::steady_clock::time_point{};
    if (std::chrono::steady_clock::now() >= due) break;
    l.work_elsewhere.wait_until(l.lock, due);
  }
  --l.idle_elsewhere;
  if (watching) {
    l.watching = false;
    // Another takes over the watch, or the next request.
    if (!l.unlisted.empty() && l.idle_elsewhere > 0) l.work_elsewhere.notify_one();
  }
}

void list_requests(void* context) {
  const ListerStart& start = *static_cast<const ListerStart*>(context);
  Listers& l = *start.listers;
  const bool here = start.remote == HERE;
  Batch b;
  MutexLock lk(l.lock);
  for (;;) {
    if (here) {
      ++l.idle;
      while (!l.stopping && l.unlisted.empty()) l.work.wait(l.lock);
      --l.idle;
    } else {
      wait_for_work_elsewhere(l);
    }
    if (l.stopping) return;
    // Beside listers here, a remote one takes the newest; alone, the oldest, which the walk
    // wants first. A remote one takes several at once.
    b.count = 0;
    const std::size_t most = here ? 1 : MAX_LISTED_AT_ONCE;
    while (b.count < most && !l.unlisted.empty()) {
      std::uint64_t ticket;
      if (here || !l.here_too) {
        ticket = l.unlisted.front();
        l.unlisted.pop_front();
      } else {
        ticket = l.unlisted.back();
        l.unlisted.pop_back();
      }
      // The deque may grow while this lister works, but its elements stay where they are, and
      // none from the oldest not taken on is removed: a request under way is never taken.
      Listers::Request& r = l.requests[ticket - l.first_ticket];
      r.state = Listers::State::listing;
      b.requests[b.count] = &r;
      b.parents[b.count] = std::move(r.parent);
      b.names[b.count] = std::move(r.name);
      b.paths[b.count] = std::move(r.path);
      ++b.count;
    }
    ++l.busy;
    wake_for_work(l);
    lk.unlock();
    if (here)
      b.listed[0] = list_directory(b.parents[0], b.names[0]);
    else
      list_elsewhere(l, start.remote, b);
    for (std::size_t i = 0; i < b.count; ++i) b.parents[i].reset();
    lk.lock();
    for (std::size_t i = 0; i < b.count; ++i) {
      b.requests[i]->listed = std::move(b.listed[i]);
      b.requests[i]->state = Listers::State::listed;
    }
    --l.busy;
    if (l.owner_waiting) l.done.notify_all();
  }
}

void forget(ListedDir& listed) {
  listed.rest.close();
  listed.entries = {};
  listed.dir.reset();
}

}  // namespace

void StopListers::operator()(Listers* listers) const {
  {
    const MutexLock guard(listers->lock);
    listers->stopping = true;
    listers->work.notify_all();
    listers->work_elsewhere.notify_all();
  }
  listers->threads.clear();  // joins them
  {
    const MutexLock guard(listers->lock);
    for (Listers::Request& r : listers->requests) forget(r.listed);
  }
  delete listers;
}

ListersHandle start_listers(unsigned count, const RemoteListers* remote, unsigned remote_count) {
  ListersHandle listers(new (std::nothrow) Listers);
  if (!listers) return listers;
  if (remote != nullptr) {
    listers->remote = remote;
    listers->remote_count = std::min(remote_count, remote->count());
  }
  const unsigned here = count;
  listers->here_too = here > 0;
  count += listers->remote_count;
  try {
    listers->threads.reserve(count);
    listers->starts.reserve(count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  while (listers->threads.size() < count) {
    const auto n = static_cast<unsigned>(listers->starts.size());
    listers->starts.push_back({listers.get(), n < here ? HERE : n - here});
    os::Thread thread = os::start_thread(list_requests, &listers->starts.back());
    if (!thread) break;
    listers->threads.push_back(std::move(thread));
  }
  if (listers->threads.empty()) return nullptr;
  return listers;
}

std::size_t listings_ahead(const Listers& listers) { return listers.not_taken; }

std::uint64_t ask_listing(Listers& listers, const std::shared_ptr<const os::File>& parent, std::string name,
                          std::string_view parent_path) {
  std::vector<std::string> names{std::move(name)};
  return ask_listings(listers, parent, names, parent_path);
}

std::uint64_t ask_listings(Listers& listers, const std::shared_ptr<const os::File>& parent,
                           std::vector<std::string>& names, std::string_view parent_path) {
  const bool by_path = listers.remote_count > 0;
  const MutexLock guard(listers.lock);
  const std::uint64_t first = listers.first_ticket + listers.requests.size();
  std::uint64_t ticket = first;
  const auto now = by_path ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  for (std::string& name : names) {
    std::string path = by_path ? std::string(parent_path) + name : std::string();
    listers.requests.push_back({parent, std::move(name), std::move(path), now, {}, Listers::State::asked});
    listers.unlisted.push_back(ticket++);
  }
  listers.not_taken += names.size();
  // A lister that is busy takes them when it looks again.
  wake_for_work(listers);
  return first;
}

ListedDir take_listing(Listers& listers, std::uint64_t ticket) {
  const MutexLock guard(listers.lock);
  Listers::Request& r = listers.requests[ticket - listers.first_ticket];
  listers.owner_waiting = true;
  while (r.state != Listers::State::listed) listers.done.wait(listers.lock);
  listers.owner_waiting = false;
  ListedDir listed = std::move(r.listed);
  r.state = Listers::State::taken;
  --listers.not_taken;
  while (!listers.requests.empty() && listers.requests.front().state == Listers::State::taken) {
    listers.requests.pop_front();
    ++listers.first_ticket;
  }
  return listed;
}

void drop_listings(Listers& listers) {
  const MutexLock guard(listers.lock);
  for (const std::uint64_t ticket : listers.unlisted) {
    Listers::Request& r = listers.requests[ticket - listers.first_ticket];
    r.parent.reset();
    r.state = Listers::State::listed;
  }
  listers.unlisted.clear();
  listers.owner_waiting = true;
  while (listers.busy != 0) listers.done.wait(listers.lock);
  listers.owner_waiting = false;
  for (Listers::Request& r : listers.requests) forget(r.listed);
}

}  // namespace vordex
