#include "cluster/remote_listing.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "scan/dir_listing.h"

namespace vordex::mpi {

namespace {

// Listers for each rank: a directory's listing takes a rank a round trip and some system calls,
// and a few under way on each keep its file system busy while rank 0 takes the answers.
constexpr unsigned LISTERS_PER_RANK = 4;
// Threads that list on a serving rank: as many as rank 0 has listers for it.
constexpr unsigned LIST_THREADS = LISTERS_PER_RANK;

// One directory's answer, read into out; false if the fields make no sense.
bool take_listed(Fields& f, ListedElsewhere& out) {
  out.listed = take_u8(f) != 0;
  out.whole = take_u8(f) != 0;
  out.inode = take_u64(f);
  out.size = take_u64(f);
  const std::uint64_t count = take_u64(f);
  if (count > f.rest.size()) return false;
  out.entries.reserve(count);
  for (std::uint64_t i = 0; i < count && f.whole; ++i) {
    const unsigned hint = take_u8(f);
    std::string name = take_text(f);
    // A name is one entry of the directory, never a path.
    if (hint > static_cast<unsigned>(os::EntryHint::unknown) || name.empty() ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return false;
    out.entries.push_back({std::move(name), static_cast<os::EntryHint>(hint)});
  }
  return f.whole;
}

// RemoteListers::list: asks lister's rank for the directories at paths and waits for the
// answer.
bool list_on_rank(RemoteListings& listings, unsigned lister, const std::string* paths, std::size_t count,
                  ListedElsewhere* out) {
  const int rank = listings.ranks[lister % listings.ranks.size()];
  Reply& reply = listings.replies[lister];
  try {
    std::string m;
    put_u8(m, static_cast<unsigned char>(LIST));
    put_u64(m, lister);
    put_u64(m, count);
    for (std::size_t i = 0; i < count; ++i) put_text(m, paths[i]);
    listings.asked_of[lister].store(rank, std::memory_order_relaxed);
    // seq_cst, the store then the load, as in run_on_rank: either the failure is seen here, or
    // its NEVER comes after this store.
    reply.ready.exchange(AWAITED, std::memory_order_seq_cst);
    if (has_failed(*listings.office)) return false;
    listings.office->awaited.fetch_add(1);
    post(*listings.office, {rank, LIST_TAG, std::move(m)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::uint32_t ready = await_reply(*listings.office, reply, rank);
  listings.office->awaited.fetch_sub(1);
  if (ready != ARRIVED) return false;
  try {
    Fields f{reply.bytes};
    take_u8(f);
    take_u64(f);
    bool sense = take_u64(f) == count;
    for (std::size_t i = 0; i < count && sense; ++i) sense = take_listed(f, out[i]);
    if (!sense || !f.rest.empty()) {
      // The rank answers what makes no sense: it is not to be trusted with anything more.
      fail(*listings.office, rank);
      return false;
    }
  } catch (const std::bad_alloc&) {
    // Listed here instead.
    for (std::size_t i = 0; i < count; ++i) out[i] = {};
  }
  reply.bytes = {};
  return true;
}

}  // namespace

void start_remote_listings(RemoteListings& listings, PostOffice& office, int ranks) {
  listings.office = &office;
  for (int rank = 1; rank < ranks; ++rank) listings.ranks.push_back(rank);
  const std::size_t count = listings.ranks.size() * LISTERS_PER_RANK;
  listings.replies = std::make_unique<Reply[]>(count);
  listings.asked_of = std::make_unique<std::atomic<int>[]>(count);
  listings.count = static_cast<unsigned>(count);
}

unsigned ListersOnRanks::count() const { return listings_.count; }

bool ListersOnRanks::list(unsigned lister, const std::string* paths, std::size_t count, ListedElsewhere* out) const {
  return list_on_rank(listings_, lister, paths, count, out);
}

bool deliver_listed(RemoteListings& listings, Mail& mail) {
  Fields f{mail.bytes};
  const unsigned kind = take_u8(f);
  const std::uint64_t slot = take_u64(f);
  if (!f.whole || kind != static_cast<unsigned char>(LISTED) || slot >= listings.count ||
      listings.asked_of[slot].load(std::memory_order_relaxed) != mail.rank)
    return false;
  Reply& reply = listings.replies[slot];
  if (reply.ready.load(std::memory_order_acquire) != AWAITED) return false;
  reply.bytes = std::move(mail.bytes);
  // The bytes are stored before `ready`: the lister loads `ready` before it reads them.
  reply.ready.store(ARRIVED, std::memory_order_release);
  os::wake_one_waiter(reply.ready);
  return true;
}

void listings_never_come(RemoteListings& listings) {
  for (std::size_t i = 0; i < listings.count; ++i) {
    listings.replies[i].ready.store(NEVER, std::memory_order_seq_cst);
    os::wake_one_waiter(listings.replies[i].ready);
  }
}

namespace {

void put_listed(std::string& m, const ListedElsewhere& d) {
  put_u8(m, d.listed ? 1 : 0);
  put_u8(m, d.whole ? 1 : 0);
  put_u64(m, d.inode);
  put_u64(m, d.size);
  put_u64(m, d.entries.size());
  for (const ListedEntry& e : d.entries) {
    put_u8(m, static_cast<unsigned>(e.hint));
    put_text(m, e.name);
  }
}

// The answer to an ask: each directory's entries, or that it could not be listed here. A
// directory whose listing fails part-way is not whole, and rank 0 lists it itself.
std::string listed_answer(const ListAsk& ask, const std::vector<ListedElsewhere>& there) {
  std::string m;
  put_u8(m, static_cast<unsigned char>(LISTED));
  put_u64(m, ask.slot);
  put_u64(m, ask.paths.size());
  for (const ListedElsewhere& d : there) put_listed(m, d);
  // Directories not listed here (no memory to) are answered as not listed.
  for (std::size_t i = there.size(); i < ask.paths.size(); ++i) put_listed(m, {});
  return m;
}

void serve_listings(void* context) {
  ListService& service = *static_cast<ListService*>(context);
  // Directories not listed here for want of memory are rank 0's to list.
  answer_asks(
      service.queue, *service.office,
      [](const ListAsk& ask) {
        std::vector<ListedElsewhere> there;
        std::transform(ask.paths.begin(), ask.paths.end(), std::back_inserter(there), list_directory_at);
        return there;
      },
      [&](const ListAsk& ask, const std::vector<ListedElsewhere>& there) {
        post(*service.office, {0, LIST_TAG, listed_answer(ask, there)});
      });
}

}  // namespace

bool take_list_ask(ListService& service, const Mail& mail) {
  Fields f{mail.bytes};
  take_u8(f);
  ListAsk ask;
  ask.slot = take_u64(f);
  const std::uint64_t count = take_u64(f);
  if (count == 0 || count > MAX_LISTED_AT_ONCE) return false;
  for (std::uint64_t i = 0; i < count; ++i) ask.paths.push_back(take_text(f));
  if (!f.whole || mail.rank != 0) return false;
  if (!service.started) {
    service.started = true;
    // A build's walk is under way, which waits for each answer, and asks at any time: from now
    // on the post office looks for mail often instead of backing off between asks.
    service.office->awaited.fetch_add(1);
    std::vector<os::Thread>& threads = service.queue.threads;
    threads.reserve(LIST_THREADS);
    while (threads.size() < LIST_THREADS) {
      os::Thread thread = os::start_thread(serve_listings, &service);
      if (!thread) break;
      threads.push_back(std::move(thread));
    }
  }
  // With no thread to list it, rank 0 lists it.
  if (service.queue.threads.empty()) {
    post(*service.office, {0, LIST_TAG, listed_answer(ask, {})});
    return true;
  }
  queue_ask(service.queue, std::move(ask));
  return true;
}

void stop_list_service(ListService& service) { stop_asks(service.queue); }

}  // namespace vordex::mpi
