// What rank 0 and the others say to each other. Rank 0 has one pool reader for each reader
// thread of every other rank, and each of those readers has a tag of its own: rank 0 sends a
// job on it, the rank reads the file and sends back what came of it on the same tag. A reader
// asks for its next file by finishing the last, so work goes to whichever rank is ready, and a
// slow rank holds up nothing but the files it has. The control tag starts the ranks' readers
// once rank 0's run may have its files read, and lets every rank go at the end. Each process
// makes its MPI calls on one thread, its post office (cluster/post_office.h); on the other
// ranks it also tends their reader pool. A large file goes across the ranks in chunks
// (cluster/spread.h).

#include "cluster/mpi_readers.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/post_office.h"
#include "cluster/remote_listing.h"
#include "cluster/spread.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "scan/chunk_reader.h"
#include "scan/file_crc.h"
#include "scan/file_job.h"
#include "sched/file_pool.h"

namespace vordex {

using namespace mpi;  // NOLINT(google-build-using-namespace): this layer's own internals

namespace {

constexpr int CONTROL_TAG = 0;
constexpr char JOB = 'J', STOP = 'S', BEGIN = 'B', RESULT = 'R';
constexpr std::uint64_t LARGE_FILE = std::uint64_t{16} << 20;
// Files a reader hands its rank in its first run, and in any run at most: each message costs
// both post offices some microseconds, a small file about as much, so runs of small files are
// long. A run is answered only once its last file is read, though, and the last runs of a job
// decide when it ends: the bytes of the run before bound the next, so that a run of large files
// holds a rank up for some tens of milliseconds, not seconds.
constexpr unsigned RUN_LENGTH = 32;
constexpr unsigned MOST_IN_RUN = MAX_ELSEWHERE_RUN;
constexpr std::uint64_t RUN_BYTES = std::uint64_t{64} << 20;
// Reads in flight on a rank, at least, and runs rank 0 keeps under way on each rank, at least.
constexpr unsigned DEVICE_READS = 32;
constexpr unsigned RUNS_AHEAD = 8;
// Above this size, a file a rank says it read must be as large where rank 0 looks, which costs
// a status beside the reading of that much: a rank's word alone would have rank 0 show as many
// marks as it says, 2^46 for 2^60 bytes. Below it, what a lying rank can have shown is bounded
// as a real file's of that size would be.
constexpr std::uint64_t CONFIRMED_SIZE = std::uint64_t{64} << 20;

// An error's text, kept for the rest of the run: the job that names it is finished later, on
// another thread.
const char* kept_text(std::string text) {
  static Mutex lock;
  static std::set<std::string> texts GUARDED_BY(lock);
  const MutexLock guard(lock);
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
  put_u8(m, static_cast<unsigned>(job.hand_back));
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
  put_u64(m, static_cast<std::uint64_t>(static_cast<std::uint32_t>(job.error)));
}

// Fills job in from a result; false if the fields are not one.
bool take_result(Fields& f, FileJob& job, Result& r) {
  // Lost elsewhere is said only here; a reader elsewhere keeps no chunk readers for rank 0.
  const unsigned outcome = take_u8(f);
  if (outcome > static_cast<unsigned>(FileJob::Outcome::out_of_memory)) return false;
  job.outcome = static_cast<FileJob::Outcome>(outcome);
  const unsigned hand_back = take_u8(f);
  if (hand_back > static_cast<unsigned>(FileJob::HandBack::no_descriptors)) return false;
  job.hand_back = static_cast<FileJob::HandBack>(hand_back);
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
  job.error = static_cast<int>(static_cast<std::uint32_t>(take_u64(f)));
  return f.whole;
}

// The size of the regular file rank 0 finds where the job's rank opened it, 0 for none.
std::uint64_t size_here(const FileJob& job) {
  const std::optional<os::Info> info = os::info_at(opened_path(job).c_str());
  return info && info->kind == os::Kind::regular ? info->size : 0;
}

// Whether a result is one its request allows, where `read`: the file was opened and read, as
// its status says a regular file is, and what was not opened shows no marks; a file shows no
// more marks than its size gives (a serving rank shows no more, should the file grow as it is
// read). A rank that says otherwise is no reader to trust: 2^40 marks would be 2^40 dots.
// `here` tells the size_here of a read of more than CONFIRMED_SIZE bytes.
bool result_allowed(const FileJob& job, const Result& r, std::uint64_t (*here)(const FileJob&)) {
  using Outcome = FileJob::Outcome;
  const bool read = job.outcome == Outcome::checksummed || job.outcome == Outcome::read_failed;
  if (read) {
    if (!job.info || job.info->kind != os::Kind::regular || !r.opened) return false;
    if (job.hand_back != FileJob::HandBack::none) return false;
    if (r.marks > marks_due(job.info->size)) return false;
    // A file that has grown since is as large; one cut short after its rank read it ends the
    // job as a lie would, said, where taking the rank's word could not be bounded.
    return job.info->size <= CONFIRMED_SIZE || r.marks <= marks_due(here(job));
  }
  if (r.opened || r.marks != 0) return false;
  if (job.outcome == Outcome::not_regular) return job.info && job.info->kind != os::Kind::regular;
  return true;
}

}  // namespace

// The other ranks as rank 0's offload: its pool's readers beyond its own stand for them.
class RanksOffload final : public Offload {
 public:
  explicit RanksOffload(RankLinks& links) : links_(links) {}
  unsigned readers() const override;
  unsigned first_run() const override { return RUN_LENGTH; }
  std::size_t run(unsigned reader, FileJob* const* jobs, JobProgress* const* progress,
                  std::size_t count) noexcept override;
  void start() override;
  const SpreadReader* spread() const override;
  const RemoteListers* listers() const override;

 private:
  RankLinks& links_;
};

struct RankLinks {
  struct Link {
    int rank;
    int tag;
  };
  std::vector<Link> links;  // one for each of rank 0's pool readers, whose number + 1 is its tag
  std::unique_ptr<Reply[]> replies;
  int ranks = 1;
  bool begun = false;  // the other ranks' readers were started
  PostOffice office;
  Spread spread;            // for the large files rank 0's own readers open
  RemoteListings listings;  // for the directories of a build
  RanksOffload offload{*this};
};

namespace {

void deliver_reply(void* context, Mail& mail) {
  RankLinks& links = *static_cast<RankLinks*>(context);
  if (mail.tag == SPREAD_TAG) {
    if (mail.bytes.empty() || mail.bytes[0] != CHUNK_DONE || !deliver_chunk_done(links.spread, mail))
      fail(links.office, mail.rank);
    return;
  }
  if (mail.tag == LIST_TAG) {
    if (!deliver_listed(links.listings, mail)) fail(links.office, mail.rank);
    return;
  }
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
  chunks_never_come(links.spread);
  listings_never_come(links.listings);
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

// How many files the run after one of `count` files that held `bytes` may hold.
std::size_t next_run_length(std::size_t count, std::uint64_t bytes) {
  if (bytes <= RUN_BYTES / MOST_IN_RUN * count) return MOST_IN_RUN;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, RUN_BYTES / (bytes / count)));
}

// Runs a run of one pool reader's jobs on its rank, in one message each way; says how many
// files the reader's next run may hold.
std::size_t run_on_rank(RankLinks& links, unsigned reader, FileJob* const* jobs, JobProgress* const* progress,
                        std::size_t count) {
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
    if (has_failed(links.office)) {
      lose_run(links, jobs, count);
      return 0;
    }
    links.office.awaited.fetch_add(1);
    post(links.office, {link.rank, link.tag, std::move(m)});
    const std::uint32_t ready = await_reply(links.office, reply, link.rank);
    links.office.awaited.fetch_sub(1);
    Fields f{reply.bytes};
    bool whole = ready == ARRIVED;
    if (whole && (take_u8(f) != static_cast<unsigned char>(RESULT) || take_u64(f) != count)) {
      fail(links.office, link.rank);
      whole = false;
    }
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; whole && i < count; ++i) {
      Result r;
      if (!take_result(f, *jobs[i], r)) {
        fail(links.office, link.rank);
        whole = false;
        break;
      }
      // A rank that ran out of memory says so, named: its file ends the run there.
      if (jobs[i]->outcome == FileJob::Outcome::out_of_memory) {
        jobs[i]->outcome = FileJob::Outcome::lost_elsewhere;
        jobs[i]->error_text = kept_text("Out of memory on rank " + std::to_string(link.rank) + " of the MPI job\n");
        continue;
      }
      if (!result_allowed(*jobs[i], r, size_here)) {
        fail(links.office, link.rank);
        whole = false;
        break;
      }
      if (jobs[i]->info) bytes += jobs[i]->info->size;
      // Shown as one reader here would have shown them: the line once the file is open, then
      // its marks.
      if (r.opened) progress[i]->opened();
      if (r.marks > 0) progress[i]->add_marks(r.marks);
    }
    if (!whole) {
      lose_run(links, jobs, count);
      return 0;
    }
    return next_run_length(count, bytes);
  } catch (const std::bad_alloc&) {
    for (std::size_t i = 0; i < count; ++i) jobs[i]->outcome = FileJob::Outcome::out_of_memory;
    return 0;
  }
}

void begin_ranks(RankLinks& links) {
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
  unsigned readers = 0, device_readers = 0, chunk_readers = 0;
  std::size_t most_jobs = 0;  // in the runs rank 0 may have under way here at once
  std::optional<os::Info> defer;
  ChunkReadersHandle chunks;
  FilePoolHandle pool;         // the post office's alone while it runs
  std::deque<ServedRun> runs;  // submitted and not yet answered, in the order they came
  std::atomic<bool> released{false};
  Spread spread;                 // for the large files this rank's readers open
  ChunkService chunk_service;    // for the chunks other ranks ask of this one
  ListService list_service;      // for the directories rank 0 asks of this one
  bool begun = false;            // rank 0's run has begun: paths resolve as its do
  std::vector<Mail> early_asks;  // listings asked for before that, kept until then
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
      // No more marks than the size it had when opened gives, should it have grown since.
      const std::uint64_t most_marks = job.info ? marks_due(job.info->size) : 0;
      put_result(run.reply, job, {state.opened, std::min(state.marks, most_marks)});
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
  served.chunks = start_chunk_readers(served.chunk_readers);
  PoolReads reads;
  reads.chunks = served.chunks.get();
  reads.chunk_min_size = LARGE_FILE;
  reads.defer = served.defer;
  reads.device_readers = served.device_readers;
  reads.spread = &served.spread.reader;
  served.pool = start_file_pool(served.readers, served.most_jobs, reads);
  if (!served.pool) fail(served.office, served.rank);
  served.begun = true;
  for (const Mail& ask : served.early_asks)
    if (!take_list_ask(served.list_service, ask)) fail(served.office, 0);
  served.early_asks.clear();
}

// A rank's readers wait for files from rank 0, whose run's owner notices a loss on its own, and
// for the chunks of a large file.
void served_chunks_never_come(void* context) { chunks_never_come(static_cast<Served*>(context)->spread); }

// A chunk asked of this rank, or the answer to one it asked for.
void deliver_chunk_mail(Served& served, Mail& mail) {
  const char kind = mail.bytes.empty() ? '\0' : mail.bytes[0];
  const bool sense = kind == CHUNK ? take_chunk_ask(served.chunk_service, mail)
                                   : kind == CHUNK_DONE && deliver_chunk_done(served.spread, mail);
  if (!sense) fail(served.office, mail.rank);
}

// A directory rank 0 asks this rank to list, once the paths it names resolve here as there:
// messages on different tags may come in any order.
void deliver_list_ask(Served& served, Mail& mail) {
  if (mail.bytes.empty() || mail.bytes[0] != LIST) return fail(served.office, mail.rank);
  try {
    if (!served.begun) {
      served.early_asks.push_back(std::move(mail));
      return;
    }
    if (!take_list_ask(served.list_service, mail)) fail(served.office, mail.rank);
  } catch (const std::bad_alloc&) {
    fail(served.office, served.rank);
  }
}

void deliver_job(void* context, Mail& mail) {
  Served& served = *static_cast<Served*>(context);
  if (mail.tag == SPREAD_TAG) return deliver_chunk_mail(served, mail);
  if (mail.rank != 0) return fail(served.office, mail.rank);
  if (mail.tag == LIST_TAG) return deliver_list_ask(served, mail);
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
  // office looks for it often (backing off, it held each run up half a millisecond).
  served.office.awaited.fetch_add(1);
}

}  // namespace

unsigned ranks_on_these_processors() {
  MPI_Comm machine = MPI_COMM_NULL;
  if (MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &machine) != MPI_SUCCESS) return 1;
  int size = 1;
  MPI_Comm_size(machine, &size);
  const os::ProcessorSet mine = os::processors_of_this_process();
  std::vector<os::ProcessorSet> all(static_cast<std::size_t>(size));
  constexpr int BYTES = static_cast<int>(sizeof(os::ProcessorSet));
  const bool gathered = MPI_Allgather(&mine, BYTES, MPI_BYTE, all.data(), BYTES, MPI_BYTE, machine) == MPI_SUCCESS;
  MPI_Comm_free(&machine);
  if (!gathered) return 1;
  const auto sharing =
      std::count_if(all.begin(), all.end(), [&](const os::ProcessorSet& s) { return os::share_a_processor(s, mine); });
  return std::max(1u, static_cast<unsigned>(sharing));
}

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
  share_processors(ranks_on_these_processors());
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

RankLinksHandle make_links(std::chrono::seconds reply_limit) {
  RankLinksHandle links(new RankLinks);
  links->ranks = mpi_ranks();
  links->office.reply_limit = reply_limit;
  std::vector<int> counts(static_cast<std::size_t>(links->ranks), 0);
  int none = 0;
  if (MPI_Gather(&none, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) abort_job(MPI_FAILED);
  // The ranks take turns in the pool's order of readers, so that however few files there are,
  // every rank has some.
  for (int turn = 1;; ++turn) {
    bool any = false;
    for (int rank = 1; rank < links->ranks; ++rank) {
      if (counts[static_cast<std::size_t>(rank)] < turn || links->links.size() + 1 >= LIST_TAG) continue;
      links->links.push_back({rank, static_cast<int>(links->links.size()) + 1});
      any = true;
    }
    if (!any) break;
  }
  links->replies = std::make_unique<Reply[]>(links->links.size());
  start_spread(links->spread, links->office, links->ranks);
  start_remote_listings(links->listings, links->office, links->ranks);
  if (links->ranks > 1 && !open_post_office(links->office, deliver_reply, replies_never_come, links.get()))
    abort_job(MPI_FAILED);
  return links;
}

}  // namespace

RankLinksHandle link_ranks(std::chrono::seconds reply_limit) {
  try {
    return make_links(reply_limit);
  } catch (const std::bad_alloc&) {
    // Before any other thread calls MPI: the job ends here, the others waiting for rank 0.
    abort_job(NO_MEMORY);
  }
}

unsigned RanksOffload::readers() const { return static_cast<unsigned>(links_.links.size()); }

std::size_t RanksOffload::run(unsigned reader, FileJob* const* jobs, JobProgress* const* progress,
                              std::size_t count) noexcept {
  return run_on_rank(links_, reader, jobs, progress, count);
}

void RanksOffload::start() { begin_ranks(links_); }

const SpreadReader* RanksOffload::spread() const { return &links_.spread.reader; }

const RemoteListers* RanksOffload::listers() const { return &links_.listings.listers; }

Offload& offload_to_ranks(RankLinks& links) { return links.offload; }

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

void serve_rank_zero(const std::string& build_list, const char* directory, std::chrono::seconds reply_limit) {
  Served served;
  served.rank = mpi_rank();
  served.office.reply_limit = reply_limit;
  try {
    served.build_list = build_list;
    start_spread(served.spread, served.office, mpi_ranks());
  } catch (const std::bad_alloc&) {
    abort_job(NO_MEMORY);
  }
  served.directory = directory;
  // Rank 0 keeps one run under way for each reader it is told of, and at least a few.
  served.readers = readers_for_this_machine();
  served.device_readers = DEVICE_READS > served.readers ? DEVICE_READS - served.readers : 0;
  served.chunk_readers = served.readers;
  if (os::address_space_limit() != UINT64_MAX) {
    // Under a limit, as many as fit beside what MPI has mapped and room for its messages: a
    // rank whose threads took it all would have MPI's own allocations fail, which it does not
    // always survive.
    const ReaderPlan plan = plan_served_readers(MESSAGES_RESERVE);
    served.readers = std::max(1u, std::min(served.readers, plan.pool_readers));
    served.device_readers = std::min(served.device_readers, plan.device_readers);
    served.chunk_readers = std::min(served.chunk_readers, plan.chunk_readers);
  }
  const unsigned runs = std::max(served.readers, RUNS_AHEAD);
  served.most_jobs = std::size_t{runs} * MOST_IN_RUN;
  int count = static_cast<int>(runs);
  if (MPI_Gather(&count, 1, MPI_INT, nullptr, 0, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) abort_job(MPI_FAILED);
  served.office.tend = take_done_files;
  served.chunk_service.office = &served.office;
  served.chunk_service.wanted = std::min(served.readers, MAX_CHUNK_THREADS);
  served.list_service.office = &served.office;
  if (!open_post_office(served.office, deliver_job, served_chunks_never_come, &served)) abort_job(served.rank);
  // Released only once rank 0's run is over: every reply it waited for has arrived.
  while (!served.released.load() && !has_failed(served.office))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (has_failed(served.office)) {
    // The readers may be in the middle of files; the job ends with them.
    close_post_office(served.office);
    abort_job(served.office.failed.load());
  }
  close_post_office(served.office);
  // Every chunk asked of this rank was answered before rank 0's run could end; one asked for
  // nonetheless is read for nothing, and the post office, which has ended, takes no more.
  stop_chunk_service(served.chunk_service);
  stop_list_service(served.list_service);
  served.pool.reset();
}

}  // namespace vordex
