// The messages of vordex-mpi and each process's post office, the one thread that makes its MPI
// calls: MPI libraries are at their most reliable so, and a thread never waits on another's
// call. The post office sends what the threads post and hands on what arrives (and may tend
// work of its own between messages); while replies are awaited it looks for them every few tens
// of microseconds, and otherwise it backs off.
//
// Every message is bytes: a kind, then fields in a fixed order, numbers little-endian.
#pragma once

#include <mpi.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/os.h"

namespace vordex::mpi {

void put_u8(std::string& m, unsigned v);
void put_u64(std::string& m, std::uint64_t v);
void put_text(std::string& m, std::string_view text);

// Reads a message's fields; a message too short for them reads as zeros and is not `whole`.
struct Fields {
  std::string_view rest;
  bool whole = true;
};
unsigned take_u8(Fields& f);
std::uint64_t take_u64(Fields& f);
std::string take_text(Fields& f);

// What ended a process's part of the job, where fail() takes a rank: MPI failed, whichever rank
// it was talking to, or this process ran out of memory.
constexpr int MPI_FAILED = -1, NO_MEMORY = -2;

// Why a process of the job cannot go on, after "Fatal error: ": a rank that no longer answers
// or sends what makes no sense, or one of the reasons above. Formed without allocating, as
// memory may be what ran out.
std::string_view reason_text(int rank, char (&buffer)[64]);
std::string lost_text(int rank);

// Ends the whole job, every process of it, from the thread that owns this process's part of
// it, once no other thread of the process calls MPI any more. Rank 0's list keeps what it has,
// which is only whole entries.
[[noreturn]] void abort_job(int rank);

constexpr int NOT_FAILED = INT_MIN;

struct Mail {
  int rank;
  int tag;
  std::string bytes;
};

struct Sending {
  MPI_Request request;
  std::string bytes;
};

struct Reply;

// The one thread of a process that calls MPI, with what the others post for it to send.
// `deliver` gets each message that arrives, on that thread.
struct PostOffice {
  Mutex lock;
  CondVar posted;
  std::deque<Mail> outbox GUARDED_BY(lock);
  // How long a reply may be awaited before the rank that owes it is lost; zero: for ever. Set
  // before the thread starts.
  std::chrono::milliseconds reply_limit{0};
  // The replies awaited under that bound, each with its rank and when it is due.
  struct Await {
    const Reply* reply;
    int rank;
    std::chrono::steady_clock::time_point due;
  };
  std::vector<Await> awaits GUARDED_BY(lock);
  std::atomic<unsigned> awaited{0};       // replies awaited, or runs being read: look often
  bool closing GUARDED_BY(lock) = false;  // once the outbox is empty and sent, the thread ends
  // The rank whose loss ended this process's part of the job (see lost_text), once it has;
  // from then on the post office sends and takes nothing.
  std::atomic<int> failed{NOT_FAILED};
  void (*deliver)(void* context, Mail& mail) = nullptr;
  void (*on_failure)(void* context) = nullptr;  // tells the threads that wait for mail
  // Called on every round, if given: does the thread's own work between messages; true if
  // there was some.
  bool (*tend)(void* context) = nullptr;
  void* context = nullptr;
  // Sent and not yet done with, the thread's alone: kept as long as the office, as MPI may
  // still read them after a failure has ended the thread.
  std::deque<Sending> sending;
  os::Thread thread;
};

// Whether the post office has failed: the rank it lost, or a reason above, is in `failed`.
bool has_failed(const PostOffice& office);
// Records the first loss, from whichever thread finds it, and tells those who wait. The owner
// of this process's part of the job ends it when it sees the loss.
void fail(PostOffice& office, int rank);
// Queues mail to be sent; a message posted is sent soon, whatever the office was doing.
void post(PostOffice& office, Mail mail);
// Starts the thread, which hands each message that arrives to deliver(context, mail) and,
// should the office fail, calls on_failure(context) once; false if it cannot be started.
bool open_post_office(PostOffice& office, void (*deliver)(void*, Mail&), void (*on_failure)(void*), void* context);
// Sends what is still posted, then ends the thread (at once, if it has failed).
void close_post_office(PostOffice& office);

// A reply a thread waits for, which the post office hands it.
constexpr std::uint32_t AWAITED = 0, ARRIVED = 1, NEVER = 2;
struct Reply {
  std::atomic<std::uint32_t> ready{AWAITED};
  std::string bytes;
};
// Waits until `reply` has arrived (ARRIVED) or will never come (NEVER): `rank`, which owes it,
// is lost (fail) should it not have come within the office's reply_limit. The post office
// keeps the time, so that a rank cut off without MPI noticing ends the job, not holds it.
std::uint32_t await_reply(PostOffice& office, Reply& reply, int rank);

}  // namespace vordex::mpi
