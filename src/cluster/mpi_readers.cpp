// What rank 0 and the others say to each other. Rank 0 has one pool reader for each reader
// thread of every other rank, and each of those readers has a tag of its own: rank 0 sends a
// job on it, the rank reads the file and sends back what came of it on the same tag. A reader
// asks for its next file by finishing the last, so work goes to whichever rank is ready, and a
// slow rank holds up nothing but the files it has. The control tag starts the ranks' readers
// once rank 0's run may have its files read, and lets every rank go at the end.
//
// Each process makes all its MPI calls on one thread, its post office: MPI libraries are at
// their most reliable so, and a reader never waits on another's call. The post office sends
// what the threads post and hands on what arrives (and on the other ranks, tends their reader
// pool); while replies are awaited it looks for them without a pause, and otherwise it backs
// off.
//
// Every message is bytes: a kind, then fields in a fixed order, numbers little-endian.

#include "cluster/mpi_readers.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/fatal_error.h"
#include "platform/os.h"
#include "scan/chunk_reader.h"
#include "scan/file_crc.h"
#include "scan/file_job.h"
#include "sched/file_pool.h"

namespace vordex {

namespace {

constexpr int CONTROL_TAG = 0;
constexpr char JOB = 'J', STOP = 'S', BEGIN = 'B', RESULT = 'R';
constexpr std::uint64_t LARGE_FILE = std::uint64_t{16} << 20;
// How often the post office looks again at once while replies are awaited and none comes,
// and how long it sleeps between looks after that.
constexpr unsigned AWAITING_LOOKS = 256;
constexpr int AWAITING_PAUSE_US = 20;
// Files a reader hands its rank at a time, at most: each message costs both post offices some
// microseconds, a small file about as much.
constexpr unsigned RUN_LENGTH = 32;
// Reads in flight on a rank, at least, and runs rank 0 keeps under way on each rank, at least.
constexpr unsigned DEVICE_READS = 32;
constexpr unsigned RUNS_AHEAD = 8;

void put_u8(std::string& m, unsigned v) { m.push_back(static_cast<char>(v & 0xFF)); }
void put_u64(std::string& m, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) put_u8(m, static_cast<unsigned>(v >> (8 * i)));
}
void put_text(std::string& m, std::string_view text) {
  put_u64(m, text.size());
  m.append(text);
}

// Reads a message's fields; a message too short for them reads as zeros and is not `whole`.
struct Fields {
  std::string_view rest;
  bool whole = true;
};
unsigned take_u8(Fields& f) {
  if (f.rest.empty()) {
    f.whole = false;
    return 0;
  }
  const auto v = static_cast<unsigned char>(f.rest.front());
  f.rest.remove_prefix(1);
  return v;
}
std::uint64_t take_u64(Fields& f) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{take_u8(f)} << (8 * i);
  return v;
}
std::string take_text(Fields& f) {
  const std::uint64_t size = take_u64(f);
  if (size > f.rest.size()) {
    f.whole = false;
    return {};
  }
  std::string text(f.rest.substr(0, size));
  f.rest.remove_prefix(size);
  return text;
}

// What ended a process's part of the job, where fail() takes a rank: MPI failed, whichever rank
// it was talking to, or this process ran out of memory.
constexpr int MPI_FAILED = -1, NO_MEMORY = -2;

// Why a process of the job cannot go on, after "Fatal error: ": a rank that no longer answers
// or sends what makes no sense, or one of the reasons above. Formed without allocating, as
// memory may be what ran out.
std::string_view reason_text(int rank, char (&buffer)[64]) {
  if (rank == NO_MEMORY) return OUT_OF_MEMORY;
  if (rank < 0) return "The MPI job failed\n";
  const int n = std::snprintf(buffer, sizeof buffer, "Lost rank %d of the MPI job\n", rank);
  return {buffer, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buffer) - 1))};
}

std::string lost_text(int rank) {
  char buffer[64];
  return std::string(reason_text(rank, buffer));
}

// Ends the whole job, every process of it, from the thread that owns this process's part of
// it, once no other thread of the process calls MPI any more. Rank 0's list keeps what it has,
// which is only whole entries.
[[noreturn]] void abort_job(int rank) {
  constexpr std::string_view HEAD = "Fatal error: ";
  char buffer[64];
  const std::string_view reason = reason_text(rank, buffer);
  os::write_standard_error(HEAD.data(), HEAD.size());
  os::write_standard_error(reason.data(), reason.size());
  MPI_Abort(MPI_COMM_WORLD, 255);
  std::abort();
}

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

// The one thread of a process that calls MPI, with what the others post for it to send.
// `deliver` gets each message that arrives, on that thread.
struct PostOffice {
  std::mutex lock;
  std::condition_variable posted;
  std::deque<Mail> outbox;
  std::atomic<unsigned> awaited{0};  // replies awaited, or runs being read: look without a pause
  bool closing = false;              // once the outbox is empty and sent, the thread ends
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

bool has_failed(const PostOffice& office) { return office.failed.load(std::memory_order_seq_cst) != NOT_FAILED; }

// Records the first loss, from whichever thread finds it, and tells those who wait. The owner
// of this process's part of the job ends it when it sees the loss.
void fail(PostOffice& office, int rank) {
  int none = NOT_FAILED;
  if (office.failed.compare_exchange_strong(none, rank, std::memory_order_seq_cst)) office.on_failure(office.context);
}

void post(PostOffice& office, Mail mail) {
  const std::lock_guard guard(office.lock);
  office.outbox.push_back(std::move(mail));
  office.posted.notify_one();
}

// Sleeps up to `pause`, less if something is posted meanwhile: what this process sends waits
// for no pause.
void pause_unless_posted(PostOffice& office, std::chrono::microseconds pause) {
  std::unique_lock lk(office.lock);
  office.posted.wait_for(lk, pause, [&] { return !office.outbox.empty() || office.closing; });
}

// Sends what is posted, each message kept until MPI is done with it, and hands on every
// message that arrives.
void run_rounds(PostOffice& office) {
  std::deque<Sending>& sending = office.sending;
  std::deque<Mail> taken;
  auto pause = std::chrono::microseconds(0);
  unsigned idle_looks = 0;
  for (;;) {
    if (has_failed(office)) return;
    bool closing;
    {
      std::unique_lock lk(office.lock);
      // Nothing sent, nothing awaited and nothing posted: nothing can arrive but what a
      // message posted later asks for, so sleep until then (or a while, for the control tag).
      if (office.outbox.empty() && sending.empty() && office.awaited.load() == 0 && !office.closing &&
          pause >= std::chrono::microseconds(1000))
        office.posted.wait_for(lk, std::chrono::milliseconds(5));
      taken.swap(office.outbox);
      closing = office.closing;
    }
    bool busy = !taken.empty();
    // Each request is tested until it completes, below, or the job ends: the checker cannot
    // follow one into the queue.
    // NOLINTBEGIN(clang-analyzer-optin.mpi.MPI-Checker)
    for (Mail& mail : taken) {
      sending.push_back({MPI_REQUEST_NULL, std::move(mail.bytes)});
      Sending& s = sending.back();
      if (MPI_Isend(s.bytes.data(), static_cast<int>(s.bytes.size()), MPI_BYTE, mail.rank, mail.tag,
                    MPI_COMM_WORLD, &s.request) != MPI_SUCCESS)
        return fail(office, mail.rank);
    }
    // NOLINTEND(clang-analyzer-optin.mpi.MPI-Checker)
    taken.clear();
    while (!sending.empty()) {
      int done = 0;
      if (MPI_Test(&sending.front().request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) return fail(office, MPI_FAILED);
      if (!done) break;
      sending.pop_front();
    }
    int arrived = 0;
    MPI_Status status;
    if (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status) != MPI_SUCCESS)
      return fail(office, MPI_FAILED);
    if (arrived) {
      int count = 0;
      MPI_Get_count(&status, MPI_BYTE, &count);
      Mail mail{status.MPI_SOURCE, status.MPI_TAG, std::string(static_cast<std::size_t>(std::max(count, 0)), '\0')};
      if (MPI_Recv(mail.bytes.data(), count, MPI_BYTE, mail.rank, mail.tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE) !=
          MPI_SUCCESS)
        return fail(office, mail.rank);
      office.deliver(office.context, mail);
      busy = true;
    }
    if (office.tend != nullptr && office.tend(office.context)) busy = true;
    if (has_failed(office)) return;
    if (closing && sending.empty() && !busy) {
      const std::lock_guard guard(office.lock);
      if (office.outbox.empty()) return;
    }
    // A reply is due within microseconds while files are read: look again at once then; when
    // nothing is awaited, less and less often.
    if (busy) {
      pause = std::chrono::microseconds(0);
      idle_looks = 0;
    } else if (office.awaited.load() != 0) {
      // A reply is due soon: look again at once for a while, then between short sleeps, since
      // the readers need the cores more than a late reply needs the microseconds.
      pause = std::chrono::microseconds(0);
      if (++idle_looks < AWAITING_LOOKS)
        std::this_thread::yield();
      else
        pause_unless_posted(office, std::chrono::microseconds(AWAITING_PAUSE_US));
    } else {
      pause = std::min(std::max(pause * 2, std::chrono::microseconds(1)), std::chrono::microseconds(1000));
      pause_unless_posted(office, pause);
    }
  }
}

void run_post_office(void* context) {
  PostOffice& office = *static_cast<PostOffice*>(context);
  try {
    run_rounds(office);
  } catch (const std::bad_alloc&) {
    // For a message, or to keep one: this process cannot take part any more.
    fail(office, NO_MEMORY);
  }
}

bool open_post_office(PostOffice& office, void (*deliver)(void*, Mail&), void (*on_failure)(void*),
                      void* context) {
  office.deliver = deliver;
  office.on_failure = on_failure;
  office.context = context;
  office.thread = os::start_thread(run_post_office, &office);
  return static_cast<bool>(office.thread);
}

// Sends what is still posted, then ends the thread (at once, if it has failed).
void close_post_office(PostOffice& office) {
  {
    const std::lock_guard guard(office.lock);
    office.closing = true;
    office.posted.notify_one();
  }
  office.thread = os::Thread();  // joins it
}

// An error's text, kept for the rest of the run: the job that names it is finished later, on
// another thread.
const char* kept_text(std::string text) {
  static std::mutex lock;
  static std::set<std::string> texts;
  const std::lock_guard guard(lock);
  return texts.insert(std::move(text)).first->c_str();
}

void put_job(std::string& m, const FileJob& job) {
  put_u8(m, static_cast<unsigned>(job.stat_when));
  put_u64(m, job.name_start);
  put_text(m, job.path);
  put_text(m, job.fallback_name);
}

struct Result {
  bool opened = false;
  std::uint64_t marks = 0;
};

void put_result(std::string& m, const FileJob& job, const Result& r) {
  put_u8(m, static_cast<unsigned>(job.outcome));
  put_u64(m, job.crc);
  put_u8(m, job.info ? 1 : 0);
  const os::Info info = job.info.value_or(os::Info{});
  put_u8(m, static_cast<unsigned>(info.kind));
  put_u64(m, info.size);
  put_u64(m, info.device);
  put_u64(m, info.inode);
  put_u8(m, job.exists ? 1 : 0);
  put_u8(m, job.unreachable ? 1 : 0);
  put_u8(m, job.fallback_used ? 1 : 0);
  put_u8(m, r.opened ? 1 : 0);
  put_u64(m, r.marks);
  put_text(m, job.error_text);
}

// Fills job in from a result; false if the fields are not one.
bool take_result(Fields& f, FileJob& job, Result& r) {
  const unsigned outcome = take_u8(f);
  if (outcome > static_cast<unsigned>(FileJob::Outcome::deferred)) return false;
  job.outcome = static_cast<FileJob::Outcome>(outcome);
  job.crc = static_cast<std::uint32_t>(take_u64(f));
  const bool has_info = take_u8(f) != 0;
  os::Info info;
  const unsigned kind = take_u8(f);
  if (kind > static_cast<unsigned>(os::Kind::other)) return false;
  info.kind = static_cast<os::Kind>(kind);
  info.size = take_u64(f);
  info.device = take_u64(f);
  info.inode = take_u64(f);
  job.info = has_info ? std::optional<os::Info>(info) : std::nullopt;
  job.exists = take_u8(f) != 0;
  job.unreachable = take_u8(f) != 0;
  job.fallback_used = take_u8(f) != 0;
  r.opened = take_u8(f) != 0;
  r.marks = take_u64(f);
  const std::string error = take_text(f);
  job.error_text = error.empty() ? "" : kept_text(error);
  return f.whole;
}

// A pool reader's reply, which the post office hands it.
constexpr std::uint32_t AWAITED = 0, ARRIVED = 1, NEVER = 2;
struct Reply {
  std::atomic<std::uint32_t> ready{AWAITED};
  std::string bytes;
};

}  // namespace

struct RankLinks {
  struct Link {
    int rank;
    int tag;
  };
  std::vector<Link> links;  // one for each of rank 0's pool readers, whose number + 1 is its tag
  std::unique_ptr<Reply[]> replies;
  int ranks = 1;
  bool begun = false;       // the other ranks' readers were started
  PostOffice office;
};

namespace {

void deliver_reply(void* context, Mail& mail) {
  RankLinks& links = *static_cast<RankLinks*>(context);
  if (mail.tag < 1 || static_cast<std::size_t>(mail.tag) > links.links.size()) return fail(links.office, mail.rank);
  Reply& reply = links.replies[static_cast<std::size_t>(mail.tag - 1)];
  reply.bytes = std::move(mail.bytes);
  // The bytes are stored before `ready`: the reader loads `ready` before it reads them.
  reply.ready.store(ARRIVED, std::memory_order_release);
  os::wake_one_waiter(reply.ready);
}

// No reply will come any more: every reader that waits for one stops waiting.
void replies_never_come(void* context) {
  RankLinks& links = *static_cast<RankLinks*>(context);
  for (std::size_t i = 0; i < links.links.size(); ++i) {
    links.replies[i].ready.store(NEVER, std::memory_order_seq_cst);
    os::wake_one_waiter(links.replies[i].ready);
  }
}

// A run whose reply never came, or came garbled: each of its files is the run owner's to
// report, which ends the run there.
void lose_run(RankLinks& links, FileJob* const* jobs, std::size_t count) {
  const char* text = kept_text(lost_text(links.office.failed.load()));
  for (std::size_t i = 0; i < count; ++i) {
    jobs[i]->outcome = FileJob::Outcome::lost_elsewhere;
    jobs[i]->error_text = text;
  }
}

// Runs a run of one pool reader's jobs on its rank, in one message each way.
void run_on_rank(void* context, unsigned reader, FileJob* const* jobs, JobProgress* const* progress,
                 std::size_t count) {
  RankLinks& links = *static_cast<RankLinks*>(context);
  const RankLinks::Link link = links.links[reader];
  try {
    Reply& reply = links.replies[reader];
    std::string m;
    put_u8(m, static_cast<unsigned char>(JOB));
    put_u64(m, count);
    for (std::size_t i = 0; i < count; ++i) put_job(m, *jobs[i]);
    // seq_cst, the store then the load, as the post office's failure stores the flag then
    // `ready`: either this reader sees the failure, or the failure's `ready` comes after this
    // store and ends the wait below (no lost wake-up).
    reply.ready.exchange(AWAITED, std::memory_order_seq_cst);  // an exchange, as in the pool's pairs
    if (has_failed(links.office)) return lose_run(links, jobs, count);
    links.office.awaited.fetch_add(1);
    post(links.office, {link.rank, link.tag, std::move(m)});
    std::uint32_t ready;
    while ((ready = reply.ready.load(std::memory_order_acquire)) == AWAITED) os::wait_for_change(reply.ready, AWAITED);
    links.office.awaited.fetch_sub(1);
    if (ready != ARRIVED) return lose_run(links, jobs, count);
    Fields f{reply.bytes};
    if (take_u8(f) != static_cast<unsigned char>(RESULT) || take_u64(f) != count) {
      fail(links.office, link.rank);
      return lose_run(links, jobs, count);
    }
    for (std::size_t i = 0; i < count; ++i) {
      Result r;
      if (!take_result(f, *jobs[i], r)) {
        fail(links.office, link.rank);
        return lose_run(links, jobs, count);
      }
      // Shown as one reader here would have shown them: the line once the file is open, then
      // its marks.
      if (r.opened) progress[i]->opened();
      if (r.marks > 0) progress[i]->add_marks(r.marks);
    }
  } catch (const std::bad_alloc&) {
    for (std::size_t i = 0; i < count; ++i) jobs[i]->outcome = FileJob::Outcome::out_of_memory;
  }
}

void begin_ranks(void* context) {
  RankLinks& links = *static_cast<RankLinks*>(context);
  for (int rank = 1; rank < links.ranks; ++rank) post(links.office, {rank, CONTROL_TAG, std::string(1, BEGIN)});
  links.begun = true;
}

// The other ranks' side. A rank's files are read by a pool of its own, whose submitter is the
// post office: it submits each run's files as the run arrives, takes them back in order as
// they are done, and answers for a run once its last file is taken. Runs come from rank 0's
// readers in about rank 0's order, so answering them in the order they came holds up little.

// A run of files from one of rank 0's readers, answered in one message once the last is done.
struct ServedRun {
  int tag;
  std::vector<std::size_t> name_starts;  // of each file's name in its path
  std::size_t taken = 0;
  std::string reply;
};

struct Served {
  int rank = 0;  // this process's
  PostOffice office;
  std::string build_list;
  const char* directory = nullptr;
  unsigned readers = 0;
  std::size_t most_jobs = 0;  // in the runs rank 0 may have under way here at once
  std::optional<os::Info> defer;
  ChunkReadersHandle chunks;
  FilePoolHandle pool;           // the post office's alone while it runs
  std::deque<ServedRun> runs;    // submitted and not yet answered, in the order they came
  std::atomic<bool> released{false};
};

// The run a message names, its files as rank 0 would read them: by their paths, since rank 0's
// directories are rank 0's. False if the message is not one.
bool read_run(const Mail& mail, ServedRun& run, std::vector<FileJob>& jobs) {
  run.tag = mail.tag;
  Fields f{mail.bytes};
  take_u8(f);
  const std::uint64_t count = take_u64(f);
  if (count == 0 || count > mail.bytes.size()) return false;
  jobs.resize(count);
  run.name_starts.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    FileJob& job = jobs[i];
    const unsigned stat_when = take_u8(f);
    job.stat_when = stat_when <= static_cast<unsigned>(FileJob::StatWhen::after_failure)
                        ? static_cast<FileJob::StatWhen>(stat_when)
                        : FileJob::StatWhen::before_open;
    run.name_starts[i] = take_u64(f);
    job.path = take_text(f);
    job.fallback_name = take_text(f);
    job.name_start = 0;  // the whole path is opened
    if (!f.whole || run.name_starts[i] > job.path.size()) return false;
  }
  put_u8(run.reply, static_cast<unsigned char>(RESULT));
  put_u64(run.reply, count);
  return true;
}

// Takes back the files done, oldest first, and answers for each run whose last file that was.
// Whether a name that has no status is there at all is asked of its directory, as rank 0 asks
// its own.
bool take_done_files(void* context) {
  Served& served = *static_cast<Served*>(context);
  bool any = false;
  try {
    while (!served.runs.empty()) {
      const JobState state = oldest_job_state(*served.pool);
      if (!state.done) break;
      any = true;
      ServedRun& run = served.runs.front();
      FileJob job = take_oldest_job(*served.pool);
      const std::size_t name_start = run.name_starts[run.taken];
      if (job.outcome == FileJob::Outcome::no_status && name_start > 0) {
        const os::File parent = os::open_directory(job.path.substr(0, name_start).c_str());
        job.exists = parent && os::entry_exists(parent, job.path.c_str() + name_start);
      }
      put_result(run.reply, job, {state.opened, state.marks});
      if (++run.taken < run.name_starts.size()) continue;
      post(served.office, {0, run.tag, std::move(run.reply)});
      served.runs.pop_front();
      served.office.awaited.fetch_sub(1);
    }
  } catch (const std::bad_alloc&) {
    fail(served.office, served.rank);
  }
  return any;
}

// Starts this rank's readers: found from where the run started, as rank 0 found it, the list
// inside the tree is rank 0's to read, once every entry before it is written; then the
// directory rank 0 works in, which it has entered already (or ended its run). As many readers
// as vordex would have here, and more that read while the files come from a disk, to keep its
// queue full.
void begin_serving(Served& served) {
  if (!served.build_list.empty()) served.defer = os::info_at(served.build_list.c_str());
  if (served.directory != nullptr) os::change_directory(served.directory);
  served.chunks = start_chunk_readers(served.readers);
  PoolReads reads;
  reads.chunks = served.chunks.get();
  reads.chunk_min_size = LARGE_FILE;
  reads.defer = served.defer;
  reads.device_readers = DEVICE_READS > served.readers ? DEVICE_READS - served.readers : 0;
  served.pool = start_file_pool(served.readers, served.most_jobs, reads);
  if (!served.pool) fail(served.office, served.rank);
}

// Every thread of a rank that waits, waits for files from rank 0, and the run's owner there
// notices a loss on its own.
void nobody_waits(void*) {}

void deliver_job(void* context, Mail& mail) {
  Served& served = *static_cast<Served*>(context);
  if (mail.rank != 0) return fail(served.office, mail.rank);
  if (mail.tag == CONTROL_TAG) {
    if (!mail.bytes.empty() && mail.bytes[0] == BEGIN) {
      begin_serving(served);
      return;
    }
    served.released.store(true);
    return;
  }
  if (!served.pool) return fail(served.office, served.rank);
  try {
    ServedRun run;
    std::vector<FileJob> jobs;
    if (!read_run(mail, run, jobs)) return fail(served.office, 0);
    served.runs.push_back(std::move(run));
    for (FileJob& job : jobs) {
      // Rank 0 has no more runs under way here than it was told there are readers: more files
      // than the pool has room for make no sense.
      if (!pool_has_room(*served.pool)) return fail(served.office, 0);
      submit_job(*served.pool, std::move(job));
    }
  } catch (const std::bad_alloc&) {
    return fail(served.office, served.rank);
  }
  // Until it is answered, rank 0 has another run for this rank as soon as any other is: the post
  // office looks for it without a pause (backing off, it held each run up half a millisecond).
  served.office.awaited.fetch_add(1);
}

}  // namespace

bool start_mpi(int* argc, char*** argv) {
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS) {
    constexpr std::string_view TEXT = "vordex-mpi: MPI does not start\n";
    os::write_standard_error(TEXT.data(), TEXT.size());
    return false;
  }
  // Failures come back as values, and each one ends the job from where it is seen.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  // One thread at a time calls it, though not always the same one.
  if (provided < MPI_THREAD_SERIALIZED) {
    constexpr std::string_view TEXT = "vordex-mpi: this MPI cannot be called from a thread of its own\n";
    os::write_standard_error(TEXT.data(), TEXT.size());
    MPI_Finalize();
    return false;
  }
  return true;
}

int mpi_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int mpi_ranks() {
  int ranks = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  return ranks;
}

void end_mpi() { MPI_Finalize(); }

void CloseRankLinks::operator()(RankLinks* links) const { delete links; }

namespace {

RankLinksHandle make_links() {
  RankLinksHandle links(new RankLinks);
  links->ranks = mpi_ranks();
  std::vector<int> counts(static_cast<std::size_t>(links->ranks), 0);
  int none = 0;
  if (MPI_Gather(&none, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) abort_job(MPI_FAILED);
  // The ranks take turns in the pool's order of readers, so that however few files there are,
  // every rank has some.
  for (int turn = 1;; ++turn) {
    bool any = false;
    for (int rank = 1; rank < links->ranks; ++rank) {
      if (counts[static_cast<std::size_t>(rank)] < turn) continue;
      links->links.push_back({rank, static_cast<int>(links->links.size()) + 1});
      any = true;
    }
    if (!any) break;
  }
  links->replies = std::make_unique<Reply[]>(links->links.size());
  if (links->ranks > 1 && !open_post_office(links->office, deliver_reply, replies_never_come, links.get()))
    abort_job(MPI_FAILED);
  return links;
}

}  // namespace

RankLinksHandle link_ranks() {
  try {
    return make_links();
  } catch (const std::bad_alloc&) {
    // Before any other thread calls MPI: the job ends here, the others waiting for rank 0.
    abort_job(NO_MEMORY);
  }
}

RemoteReaders remote_readers(RankLinks& links) {
  return {static_cast<unsigned>(links.links.size()), RUN_LENGTH, run_on_rank, begin_ranks, &links};
}

void release_ranks(RankLinks& links, int status) {
  if (links.ranks == 1) return;
  if (has_failed(links.office)) {
    // The rest of the job cannot be let go in order. A run that ended for it has shown why.
    close_post_office(links.office);
    if (status == 255) {
      MPI_Abort(MPI_COMM_WORLD, 255);
      std::abort();
    }
    abort_job(links.office.failed.load());
  }
  for (int rank = 1; rank < links.ranks; ++rank) post(links.office, {rank, CONTROL_TAG, std::string(1, STOP)});
  close_post_office(links.office);
}

void serve_rank_zero(const std::string& build_list, const char* directory) {
  Served served;
  served.rank = mpi_rank();
  try {
    served.build_list = build_list;
  } catch (const std::bad_alloc&) {
    abort_job(NO_MEMORY);
  }
  served.directory = directory;
  // Rank 0 keeps one run under way for each reader it is told of, and at least a few.
  served.readers = readers_for_this_machine();
  const unsigned runs = std::max(served.readers, RUNS_AHEAD);
  served.most_jobs = std::size_t{runs} * RUN_LENGTH;
  int count = static_cast<int>(runs);
  if (MPI_Gather(&count, 1, MPI_INT, nullptr, 0, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) abort_job(MPI_FAILED);
  served.office.tend = take_done_files;
  if (!open_post_office(served.office, deliver_job, nobody_waits, &served)) abort_job(served.rank);
  // Released only once rank 0's run is over: every reply it waited for has arrived.
  while (!served.released.load() && !has_failed(served.office))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (has_failed(served.office)) {
    // The readers may be in the middle of files; the job ends with them.
    close_post_office(served.office);
    abort_job(served.office.failed.load());
  }
  close_post_office(served.office);
  served.pool.reset();
}

}  // namespace vordex
