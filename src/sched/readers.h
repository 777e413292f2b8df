// How many threads read one run's files, chosen once from the storage the files are on, and
// the threads and buffers themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/os.h"
#include "scan/chunk_reader.h"
#include "scan/file_crc.h"
#include "sched/file_pool.h"
#include "sched/listers.h"

namespace vordex {

// One run's readers. Declared so that the pool, whose readers use the chunk readers, goes
// first when they go.
struct Readers {
  std::unique_ptr<ReadBuffer> own_buffer;  // the owner thread's, for the files it reads itself
  ChunkReadersHandle chunks;               // null: large files are read front to back
  std::uint64_t chunk_min_size = 0;
  FilePoolHandle pool;            // null: every file is read on the owner's thread
  std::optional<os::Info> defer;  // the file no reader reads (FileReader::defer)
  ListersHandle listers;          // null: the walk lists every directory itself
};

// The work a run hands to other processes (the other ranks of an MPI job), which the cluster
// provides; the plain program has none (null). Pool readers stand for its readers, and run
// their jobs there (JobsElsewhere::run).
class Offload : public JobsElsewhere {
 public:
  // Its readers, each one process's readers; 0 for none.
  virtual unsigned readers() const = 0;
  // How many jobs a reader's first run may hold; the run's answer says how many the next may.
  virtual unsigned first_run() const = 0;
  // Called once the pool is there, before its first job, when the files may be read.
  virtual void start() = 0;
  // Reads the large files of the readers here across the other processes; null if it does not.
  virtual const SpreadReader* spread() const = 0;
  // Lists a build's directories there instead of listers here; null if it does not.
  virtual const RemoteListers* listers() const = 0;
};

// The facts of the machine and the run that decide its readers.
struct MachineFacts {
  unsigned chosen = 0;              // readers asked for (-j, VORDEX_THREADS); 0: none
  unsigned cores = 1;               // readers_for_this_machine()
  bool rotating = false;            // the files are on a rotating disk
  bool counts_thread_waits = true;  // os::counts_thread_waits()
  bool own_tables = true;           // os::own_descriptor_tables_work()
  std::uint64_t open_file_limit = UINT64_MAX;
  std::uint64_t address_space = UINT64_MAX;  // UINT64_MAX: no limit
  bool jobs_hold_directories = false;        // a build, whose walk feeds the readers
  bool walks_after = false;                  // a check that walks a tree for new files after its list
  bool skips_listed = false;                 // an update, whose walk reads only what its list lacks
  bool in_runs = false;                      // ReadersFor::in_runs
  unsigned remote = 0;                       // readers in other processes
  unsigned remote_listers = 0;               // listers those processes offer; 0: none
};

// What threads a run's readers are: decided from the facts alone.
struct ReaderPlan {
  unsigned pool_readers = 0;         // 0: no pool, every file is read on the owner's thread
  unsigned device_readers = 0;       // the pool's readers beyond those, while reads wait on the device
  std::uint64_t jobs = 0;            // files the pool may hold
  unsigned local_in_pool = 0;        // of the pool's readers, those that read here (with remote ones)
  unsigned chunk_readers = 0;        // threads that read a large file's chunks
  std::uint64_t chunk_min_size = 0;  // the smallest file they read
  bool own_tables = false;           // the readers take descriptor tables of their own
  // A build's listers here and listers standing for remote ones, and the same if the chunk
  // readers could not be started, which leaves their share of the address space to these.
  unsigned listers = 0, remote_listers = 0;
  unsigned listers_without_chunks = 0, remote_listers_without_chunks = 0;
};
ReaderPlan plan_readers(const MachineFacts& facts);

// What a run's readers are for, besides where its files are.
struct ReadersFor {
  // Each waiting file keeps a descriptor, and a walk (a build) feeds the readers, with listers
  // to read its directories ahead once there are readers to feed.
  bool jobs_hold_directories = false;
  std::optional<os::Info> defer;  // the file that no reader reads, if any
  // If given, files are read by it and by readers here, one per core but one.
  Offload* remote = nullptr;
  // A check's search for new files follows its list, with listers here to read its directories.
  bool walks_after = false;
  // An update's walk, which reads few of the files it meets and lists on more listers.
  bool skips_listed = false;
  // The readers finish the files in runs, showing no progress (ReportMode::quick_finish): the
  // main thread's time for each file no longer bounds the readers worth having.
  bool in_runs = false;
};
// Chooses how many threads read files on the device of `where` (one on a rotating disk, one
// per core elsewhere; VORDEX_THREADS=N in the environment overrides it), how large files are
// cut, and starts them, as many as the limits on descriptors and address space leave room
// for. Throws std::bad_alloc when not even the owner's own buffer can be had.
Readers start_readers_for(const os::Info& where, const ReadersFor& what);
// What a run with other processes' readers keeps of its address space for their messages.
inline constexpr std::uint64_t MESSAGES_RESERVE = std::uint64_t{32} << 20;

// A count of readers as -j and VORDEX_THREADS give it: decimal digits only, from 1 up (at most
// 64 are used); 0 for anything else.
unsigned readers_in(const char* text);
// The number of readers the command line chose (-j), in VORDEX_THREADS' place; 0 for none.
// Told before any run starts.
void choose_readers(unsigned count);
// The readers chosen (at most 64): -j's, or else VORDEX_THREADS as a number; 0 when neither
// says a number from 1 up.
unsigned readers_from_environment();
// The readers a run has here apart from the storage's kind: VORDEX_THREADS, or one per CPU
// the process may run on, of its share of them (share_processors), but at least two where
// there are two.
unsigned readers_for_this_machine();
// How many processes, this one among them, run on this process's CPUs and read for one job
// (the ranks of an MPI job on one machine, unbound), which share the CPUs among them; 1 until
// told, and 0 is taken as 1. Told before any run starts.
void share_processors(unsigned processes);

// The address space a run may still take: the limit less what the process has mapped already
// (its libraries and what they took) and `reserve` kept for them to grow into; UINT64_MAX for
// no limit.
std::uint64_t address_space_left(std::uint64_t reserve);
// The readers of a process that reads files for another's run (a rank of an MPI job), planned
// as a check's in address_space_left(reserve).
ReaderPlan plan_served_readers(std::uint64_t reserve);

// How the owner's thread reads the files it reads itself.
FileReader own_reader(const Readers& readers);

}  // namespace vordex
