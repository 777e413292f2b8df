// A build's directories listed by the other ranks of vordex-mpi. Each of rank 0's listers
// stands for one rank, to which it sends the path of the directory the walk wants next; the
// rank lists it and answers with its inode, its size and its entries (a few directories to a
// message). Rank 0 opens the
// directory itself all the same, as its walk resolves names in it and finds loops by its own
// status, and takes the entries only if they are all of that same directory (adopt_listing);
// any other answer, or none, and it lists the directory itself, so the list is the one vordex
// makes. What the ranks spare rank 0 is reading the directories, which on a shared file system
// is slow. Listings go on a tag of their own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cluster/ask_queue.h"
#include "cluster/post_office.h"
#include "platform/os.h"
#include "sched/listers.h"

namespace vordex::mpi {

constexpr int LIST_TAG = 32766;           // below the chunks', above every link's
constexpr char LIST = 'D', LISTED = 'E';  // the kinds of an ask and its answer

struct RemoteListings;

// What the walk is given: its directories listed on the ranks, by `listings`.
class ListersOnRanks final : public RemoteListers {
 public:
  explicit ListersOnRanks(RemoteListings& listings) : listings_(listings) {}
  unsigned count() const override;
  bool list(unsigned lister, const std::string* paths, std::size_t count, ListedElsewhere* out) const override;

 private:
  RemoteListings& listings_;
};

// Rank 0's side: lister n waits for its answer in replies[n], from asked_of[n].
struct RemoteListings {
  PostOffice* office = nullptr;
  std::vector<int> ranks;  // that list
  std::unique_ptr<Reply[]> replies;
  std::unique_ptr<std::atomic<int>[]> asked_of;
  unsigned count = 0;             // listers, a few for each rank
  ListersOnRanks listers{*this};  // what the walk is given
};

// Makes listings the listers of this process's build, a few for each rank but 0.
void start_remote_listings(RemoteListings& listings, PostOffice& office, int ranks);
// Hands a lister its answer, on the post office's thread; false if it makes no sense.
bool deliver_listed(RemoteListings& listings, Mail& mail);
// No answer will come any more: every lister that waits for one lists the directory itself.
void listings_never_come(RemoteListings& listings);

// A serving rank's side: threads that list the directories asked of it, started with the
// first ask.
struct ListAsk {
  std::uint64_t slot = 0;
  std::vector<std::string> paths;  // at most MAX_LISTED_AT_ONCE
};

struct ListService {
  PostOffice* office = nullptr;
  bool started = false;  // the post office's alone
  AskQueue<ListAsk> queue;
};

// Takes an ask from rank 0, and starts the threads with the first; false if it makes no sense.
bool take_list_ask(ListService& service, const Mail& mail);
// Ends the threads: each finishes the directory it lists, and asks still queued are dropped.
void stop_list_service(ListService& service);

}  // namespace vordex::mpi
