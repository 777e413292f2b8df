// The other ranks of an MPI job as the readers of rank 0's run. Rank 0 owns the run: the
// console, the list, the order, the status. Each of its pool's readers stands for one reader
// thread of another rank, hands that thread one file at a time as it asks for the next, and
// gives rank 0 the outcome as if it had read the file itself. Every other rank only reads.
#pragma once

#include <memory>
#include <string>

#include "sched/readers.h"

namespace vordex {

// Starts MPI, with threads that may each call it; false, with a message on standard error, if
// it cannot. Before any thread is started.
bool start_mpi(int* argc, char*** argv);
// This process's rank, and how many there are.
int mpi_rank();
int mpi_ranks();
// Ends MPI, once nothing of this process uses it any more.
void end_mpi();

// Rank 0's side.
struct RankLinks;
struct CloseRankLinks {
  void operator()(RankLinks* links) const;
};
using RankLinksHandle = std::unique_ptr<RankLinks, CloseRankLinks>;
// Learns how many readers every other rank has; with the job, all of them take part.
RankLinksHandle link_ranks();
// The other ranks' readers, for the run (count 0 when there are none).
RemoteReaders remote_readers(RankLinks& links);
// Once the run is over: lets every other rank end. With the job, all of them take part.
void release_ranks(RankLinks& links);

// Any other rank's side: serves rank 0 until released. `build_list` is a build's crc-file as
// the command line names it (empty for a check), which is read only by rank 0; `directory`
// is -C's, entered after the list is found, as rank 0 does.
void serve_rank_zero(const std::string& build_list, const char* directory);

}  // namespace vordex
