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
#include <array>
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
#include "crc/crc32.h"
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

// Large files across ranks. A reader that opens a file of at least SPREAD_MIN_SIZE has it read
// in chunks by every rank that serves (all but 0), each chunk from a register of 0, and joins
// them in file order (crc_shift), as a process's chunk readers do with threads. A rank reads a
// chunk only of the same file, by its inode and size as the reader saw them (another node may
// number its device differently); a chunk it declines, or that cannot be asked for, the reader
// reads itself from the file it holds open. So the outcome is the one reading it here would
// have had, and the other ranks only make it come sooner. Chunks go on a tag of their own.
constexpr int SPREAD_TAG = 32767;  // the least upper bound MPI allows tags: above every link's
constexpr char CHUNK = 'C', CHUNK_DONE = 'K';
constexpr std::uint64_t SPREAD_MIN_SIZE = std::uint64_t{64} << 20;
// A chunk takes a node some milliseconds, against some microseconds for its two messages.
constexpr std::uint64_t SPREAD_CHUNK_SIZE = std::uint64_t{8} << 20;
constexpr unsigned CHUNKS_PER_RANK = 8;
constexpr unsigned MAX_CHUNKS_OUT = 64;
constexpr unsigned MAX_CHUNK_THREADS = 16;
constexpr std::uint64_t NO_END = ~std::uint64_t{0};

// One process's reading of large files across ranks, one file at a time: chunk n's reply comes
// to replies[n % chunks out], from the rank in asked_of there.
struct Spread {
  PostOffice* office = nullptr;
  std::vector<int> ranks;  // that read chunks
  SpreadReader reader;     // what the readers here are given
  std::mutex one_file;
  std::array<Reply, MAX_CHUNKS_OUT> replies;
  std::array<std::atomic<int>, MAX_CHUNKS_OUT> asked_of{};
};

// A chunk as read: from a register of 0, `length` bytes; not `read` if it was not.
struct ChunkRead {
  bool read = false;
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

ChunkRead read_chunk_of(const os::File& file, ReadBuffer& buffer, std::uint64_t offset, std::uint64_t size) {
  ChunkRead r{true, 0, 0};
  while (r.length < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_READ_SIZE, size - r.length));
    const long n = os::read_at(file, buffer.bytes, want, offset + r.length);
    if (n < 0) return {};
    if (n == 0) break;
    r.crc = crc_update(static_cast<std::size_t>(n), buffer.bytes, r.crc);
    r.length += static_cast<std::uint64_t>(n);
  }
  return r;
}

// Hands the reader of a chunk its answer; false if the answer makes no sense.
bool deliver_chunk_done(Spread& spread, Mail& mail) {
  Fields f{mail.bytes};
  take_u8(f);
  const std::uint64_t slot = take_u64(f);
  if (!f.whole || slot >= MAX_CHUNKS_OUT || spread.asked_of[slot].load(std::memory_order_relaxed) != mail.rank)
    return false;
  Reply& reply = spread.replies[slot];
  if (reply.ready.load(std::memory_order_acquire) != AWAITED) return false;
  reply.bytes = std::move(mail.bytes);
  // The bytes are stored before `ready`: the reader loads `ready` before it reads them.
  reply.ready.store(ARRIVED, std::memory_order_release);
  os::wake_one_waiter(reply.ready);
  return true;
}

void chunks_never_come(Spread& spread) {
  for (Reply& reply : spread.replies) {
    reply.ready.store(NEVER, std::memory_order_seq_cst);
    os::wake_one_waiter(reply.ready);
  }
}

// Asks `rank` for chunk `chunk`; false if it cannot be asked, and the reader reads it itself.
bool ask_chunk(Spread& spread, std::uint64_t chunk, std::uint64_t slot, int rank, const os::Info& info,
               const std::string& path) noexcept {
  try {
    std::string m;
    put_u8(m, static_cast<unsigned char>(CHUNK));
    put_u64(m, slot);
    put_u64(m, chunk * SPREAD_CHUNK_SIZE);
    put_u64(m, SPREAD_CHUNK_SIZE);
    put_u64(m, info.inode);
    put_u64(m, info.size);
    put_text(m, path);
    spread.asked_of[slot].store(rank, std::memory_order_relaxed);
    // seq_cst, the store then the load, as in run_on_rank: either the failure is seen here, or
    // its NEVER comes after this store.
    spread.replies[slot].ready.exchange(AWAITED, std::memory_order_seq_cst);
    if (has_failed(*spread.office)) return false;
    post(*spread.office, {rank, SPREAD_TAG, std::move(m)});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The answer to the chunk asked for in `slot`, once it comes; not read if it never does, or
// the rank declined.
ChunkRead chunk_answer(Spread& spread, std::uint64_t slot) {
  Reply& reply = spread.replies[slot];
  std::uint32_t ready;
  while ((ready = reply.ready.load(std::memory_order_acquire)) == AWAITED) os::wait_for_change(reply.ready, AWAITED);
  if (ready != ARRIVED) return {};
  Fields f{reply.bytes};
  take_u8(f);
  take_u64(f);
  ChunkRead r;
  r.read = take_u8(f) != 0;
  r.crc = static_cast<std::uint32_t>(take_u64(f));
  r.length = take_u64(f);
  if (!f.whole || r.length > SPREAD_CHUNK_SIZE) {
    fail(*spread.office, spread.asked_of[slot].load(std::memory_order_relaxed));
    return {};
  }
  return r;
}

void report_marks_due(Progress& progress, std::uint64_t total, std::uint64_t& reported) {
  const std::uint64_t due = marks_due(total);
  if (due > reported) progress.add_marks(due - reported);
  reported = due;
}

// SpreadReader::read. Chunks are asked for up to the size the file had, and past it one at a
// time, should it have grown; a short chunk is its end. Every chunk asked for is waited for,
// even past the end, so that no answer comes after the file into another's slot.
bool spread_read(void* context, const os::File& file, const std::string& path, const os::Info& info,
                 Progress& progress, const FileReader& reader, std::optional<std::uint32_t>& result) {
  Spread& spread = *static_cast<Spread*>(context);
  if (spread.ranks.size() < 2 || reader.buffer == nullptr) return false;
  const std::unique_lock one(spread.one_file, std::try_to_lock);
  if (!one.owns_lock() || has_failed(*spread.office)) return false;
  const std::uint64_t out = std::min<std::uint64_t>(MAX_CHUNKS_OUT, spread.ranks.size() * CHUNKS_PER_RANK);
  const std::uint64_t last_sized = info.size / SPREAD_CHUNK_SIZE;  // the chunk that holds the size's end
  std::array<bool, MAX_CHUNKS_OUT> asked_here{};  // the slot's chunk was asked of a rank
  std::uint64_t asked = 0, joined = 0, end = NO_END;
  const auto ask = [&](std::uint64_t chunk, int rank) {
    asked_here[chunk % out] = ask_chunk(spread, chunk, chunk % out, rank, info, path);
  };
  // Answers are due within milliseconds: the post office looks for them without a pause.
  spread.office->awaited.fetch_add(1);
  for (; asked < out && asked <= last_sized; ++asked) ask(asked, spread.ranks[asked % spread.ranks.size()]);
  bool failed = false;
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t total = 0, marks = 0;
  while (joined < asked) {
    const std::uint64_t chunk = joined++, slot = chunk % out;
    ChunkRead r;
    if (asked_here[slot]) {
      progress.before_wait();
      r = chunk_answer(spread, slot);
    }
    const int answered_by = r.read ? spread.asked_of[slot].load(std::memory_order_relaxed) : -1;
    if (chunk < end && !failed) {
      if (!r.read) r = read_chunk_of(file, *reader.buffer, chunk * SPREAD_CHUNK_SIZE, SPREAD_CHUNK_SIZE);
      if (!r.read) {
        failed = true;
      } else {
        if (r.length < SPREAD_CHUNK_SIZE) end = chunk + 1;
        crc = crc_shift(crc, r.length) ^ r.crc;
        total += r.length;
        report_marks_due(progress, total, marks);
      }
    }
    if (reader.cancel != nullptr && reader.cancel->load(std::memory_order_relaxed)) failed = true;
    // The rank that answered reads the next, so that a quick one reads more.
    const bool more = asked < end && !failed && (asked <= last_sized || joined == asked);
    if (more) {
      ask(asked, answered_by >= 0 ? answered_by : spread.ranks[asked % spread.ranks.size()]);
      ++asked;
    }
  }
  spread.office->awaited.fetch_sub(1);
  report_marks_due(progress, total, marks);
  result = failed ? std::nullopt : std::optional<std::uint32_t>(crc ^ 0xFFFFFFFFu);
  return true;
}

void start_spread(Spread& spread, PostOffice& office, int ranks) {
  spread.office = &office;
  for (int rank = 1; rank < ranks; ++rank) spread.ranks.push_back(rank);
  spread.reader = {SPREAD_MIN_SIZE, spread_read, &spread};
}

// A serving rank's side: threads that read the chunks asked of it, started with the first ask.
struct ChunkAsk {
  int from = 0;
  std::uint64_t slot = 0, offset = 0, length = 0, inode = 0, size = 0;
  std::string path;
};

struct ChunkService;
struct ChunkThreadStart {
  ChunkService* service;
  ReadBuffer* buffer;
};

struct ChunkService {
  PostOffice* office = nullptr;
  unsigned wanted = 0;
  bool started = false;  // the post office's alone
  std::mutex lock;
  std::condition_variable asked;
  std::deque<ChunkAsk> asks;
  bool stopping = false;
  // Each thread's buffer and start stay where they are while it runs; only the threads read
  // them, through their starts, which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  std::vector<std::unique_ptr<ReadBuffer>> buffers;
  // cppcheck-suppress unusedStructMember
  std::vector<ChunkThreadStart> starts;
  std::vector<os::Thread> threads;
};

// The chunk an ask names, if the file there is the asker's.
ChunkRead read_asked_chunk(const ChunkAsk& ask, ReadBuffer& buffer) {
  const os::File file = os::open_for_reading(ask.path.c_str());
  if (!file) return {};
  const std::optional<os::Info> info = os::info_of(file);
  if (!info || info->kind != os::Kind::regular || info->inode != ask.inode || info->size != ask.size) return {};
  return read_chunk_of(file, buffer, ask.offset, ask.length);
}

void answer_chunk(PostOffice& office, const ChunkAsk& ask, const ChunkRead& r) {
  std::string m;
  put_u8(m, static_cast<unsigned char>(CHUNK_DONE));
  put_u64(m, ask.slot);
  put_u8(m, r.read ? 1 : 0);
  put_u64(m, r.crc);
  put_u64(m, r.length);
  post(office, {ask.from, SPREAD_TAG, std::move(m)});
}

void serve_chunks(void* context) {
  const ChunkThreadStart& start = *static_cast<const ChunkThreadStart*>(context);
  ChunkService& service = *start.service;
  for (;;) {
    ChunkAsk ask;
    {
      std::unique_lock lk(service.lock);
      service.asked.wait(lk, [&] { return !service.asks.empty() || service.stopping; });
      if (service.stopping) return;
      ask = std::move(service.asks.front());
      service.asks.pop_front();
    }
    try {
      ChunkRead r;
      try {
        r = read_asked_chunk(ask, *start.buffer);
      } catch (const std::bad_alloc&) {
        r = {};  // a long path's resolution: declined, the asker reads it
      }
      answer_chunk(*service.office, ask, r);
    } catch (const std::bad_alloc&) {
      fail(*service.office, NO_MEMORY);
      return;
    }
  }
}

// Takes an ask from the post office; false if it makes no sense.
bool take_chunk_ask(ChunkService& service, const Mail& mail) {
  Fields f{mail.bytes};
  take_u8(f);
  ChunkAsk ask;
  ask.from = mail.rank;
  ask.slot = take_u64(f);
  ask.offset = take_u64(f);
  ask.length = take_u64(f);
  ask.inode = take_u64(f);
  ask.size = take_u64(f);
  ask.path = take_text(f);
  if (!f.whole || ask.slot >= MAX_CHUNKS_OUT || ask.length > SPREAD_CHUNK_SIZE) return false;
  if (!service.started) {
    service.started = true;
    service.buffers.reserve(service.wanted);
    service.starts.reserve(service.wanted);
    service.threads.reserve(service.wanted);
    while (service.threads.size() < service.wanted) {
      std::unique_ptr<ReadBuffer> buffer = make_read_buffer();
      if (!buffer) break;
      service.starts.push_back({&service, buffer.get()});
      service.buffers.push_back(std::move(buffer));
      os::Thread thread = os::start_thread(serve_chunks, &service.starts.back());
      if (!thread) break;
      service.threads.push_back(std::move(thread));
    }
  }
  // With no thread to read it, the asker reads it.
  if (service.threads.empty()) {
    answer_chunk(*service.office, ask, {});
    return true;
  }
  const std::lock_guard guard(service.lock);
  service.asks.push_back(std::move(ask));
  service.asked.notify_one();
  return true;
}

void stop_chunk_service(ChunkService& service) {
  {
    const std::lock_guard guard(service.lock);
    service.stopping = true;
  }
  service.asked.notify_all();
  service.threads.clear();  // joins them
}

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
  Spread spread;            // for the large files rank 0's own readers open
};

namespace {

void deliver_reply(void* context, Mail& mail) {
  RankLinks& links = *static_cast<RankLinks*>(context);
  if (mail.tag == SPREAD_TAG) {
    if (mail.bytes.empty() || mail.bytes[0] != CHUNK_DONE || !deliver_chunk_done(links.spread, mail))
      fail(links.office, mail.rank);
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
  Spread spread;                 // for the large files this rank's readers open
  ChunkService chunk_service;    // for the chunks other ranks ask of this one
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
  reads.spread = &served.spread.reader;
  served.pool = start_file_pool(served.readers, served.most_jobs, reads);
  if (!served.pool) fail(served.office, served.rank);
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

void deliver_job(void* context, Mail& mail) {
  Served& served = *static_cast<Served*>(context);
  if (mail.tag == SPREAD_TAG) return deliver_chunk_mail(served, mail);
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
      if (counts[static_cast<std::size_t>(rank)] < turn || links->links.size() + 1 >= SPREAD_TAG) continue;
      links->links.push_back({rank, static_cast<int>(links->links.size()) + 1});
      any = true;
    }
    if (!any) break;
  }
  links->replies = std::make_unique<Reply[]>(links->links.size());
  start_spread(links->spread, links->office, links->ranks);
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
  return {static_cast<unsigned>(links.links.size()), RUN_LENGTH, run_on_rank, begin_ranks, &links,
          &links.spread.reader};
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
    start_spread(served.spread, served.office, mpi_ranks());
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
  served.chunk_service.office = &served.office;
  served.chunk_service.wanted = std::min(served.readers, MAX_CHUNK_THREADS);
  if (!open_post_office(served.office, deliver_job, served_chunks_never_come, &served)) abort_job(served.rank);
  // Released only once rank 0's run is over: every reply it waited for has arrived.
  while (!served.released.load() && !has_failed(served.office))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (has_failed(served.office)) {
    // The readers may be in the middle of files; the job ends with them.
    close_post_office(served.office);
    abort_job(served.office.failed.load());
  }
  // Every chunk asked of this rank was answered before rank 0's run could end.
  stop_chunk_service(served.chunk_service);
  close_post_office(served.office);
  served.pool.reset();
}

}  // namespace vordex
