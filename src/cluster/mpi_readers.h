// The other ranks of an MPI job as the readers of rank 0's run. Rank 0 owns the run: the
// console, the list, the order, the status. Each of its pool's readers stands for one reader
// thread of another rank, hands it a run of files at a time as it asks for the next, and gives
// rank 0 the outcomes as if it had read the files itself. Every other rank only reads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sched/readers.h"

namespace vordex {

// Starts MPI, for one thread at a time to call; false, with a message on standard error, if it
// cannot. Before any thread is started. The ranks of a machine that may run on the same CPUs
// learn how many they are, to share them (share_processors); with the job, all of them take
// part.
bool start_mpi(int* argc, char*** argv);
// How many ranks of this machine may run on this rank's CPUs, this one among them: every rank
// of a machine where they are not bound to CPUs of their own; 1 where MPI cannot tell. The
// part of the start every rank takes, a collective of them all (start_mpi calls it).
unsigned ranks_on_these_processors();
// This process's rank, and how many there are.
int mpi_rank();
int mpi_ranks();
// Ends MPI, once nothing of this process uses it any more.
void end_mpi();

// Rank 0's side. A rank lost during the run (it stops answering, or MPI fails) is each of its
// files' outcome (FileJob::Outcome::lost_elsewhere), which the run ends on.
struct RankLinks;
struct CloseRankLinks {
  void operator()(RankLinks* links) const;
};
using RankLinksHandle = std::unique_ptr<RankLinks, CloseRankLinks>;
// Learns how many readers every other rank has; with the job, all of them take part. A rank
// whose reply has been awaited for `reply_limit` is lost (zero: never).
RankLinksHandle link_ranks(std::chrono::seconds reply_limit);
// The other ranks as the run's offload (no readers when there are none), as long as links.
Offload& offload_to_ranks(RankLinks& links);
// Once the run is over, with its status: lets every other rank end; with the job, all of them
// take part. If a rank was lost, ends the whole job instead, with status 255 (and the reason on
// standard error, unless the run ended for it and showed it).
void release_ranks(RankLinks& links, int status);

// Any other rank's side: serves rank 0 until released. `build_list` is a build's crc-file as
// the command line names it (empty for a check), which is read only by rank 0; `directory`
// is -C's, entered after the list is found, as rank 0 does; `reply_limit` bounds the wait for
// another rank's chunk, as link_ranks' does rank 0's.
void serve_rank_zero(const std::string& build_list, const char* directory, std::chrono::seconds reply_limit);

}  // namespace vordex
