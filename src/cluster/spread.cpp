#include "cluster/spread.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include "crc/crc32.h"
#include "scan/chunk_reader.h"

namespace vordex::mpi {

namespace {

constexpr std::uint64_t SPREAD_MIN_SIZE = std::uint64_t{64} << 20;
// A chunk takes a node some milliseconds, against some microseconds for its two messages.
constexpr std::uint64_t SPREAD_CHUNK_SIZE = std::uint64_t{8} << 20;
constexpr unsigned CHUNKS_PER_RANK = 8;
constexpr std::uint64_t NO_END = ~std::uint64_t{0};

// A chunk, as a rank reads it.
ChunkSum read_chunk_of(const os::File& file, ReadBuffer& buffer, std::uint64_t offset, std::uint64_t size) {
  return sum_chunk(file, offset, size, buffer.bytes, FILE_READ_SIZE);
}

}  // namespace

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

namespace {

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
ChunkSum chunk_answer(Spread& spread, std::uint64_t slot) {
  Reply& reply = spread.replies[slot];
  const std::uint32_t ready = await_reply(*spread.office, reply, spread.asked_of[slot].load(std::memory_order_relaxed));
  if (ready != ARRIVED) return {};
  Fields f{reply.bytes};
  take_u8(f);
  take_u64(f);
  ChunkSum r;
  r.ready = take_u8(f) != 0;
  r.crc = static_cast<std::uint32_t>(take_u64(f));
  r.length = take_u64(f);
  if (!f.whole || r.length > SPREAD_CHUNK_SIZE) {
    fail(*spread.office, spread.asked_of[slot].load(std::memory_order_relaxed));
    return {};
  }
  return r;
}

// SpreadReader::read. Chunks are asked for up to the size the file had, and past it one at a
// time, should it have grown; a short chunk is its end. Every chunk asked for is waited for,
// even past the end, so that no answer comes after the file into another's slot.
bool spread_read(Spread& spread, const os::File& file, const std::string& path, const os::Info& info,
                 Progress& progress, const FileReader& reader, std::optional<std::uint32_t>& result) {
  if (spread.ranks.size() < 2 || reader.buffer == nullptr) return false;
  const std::unique_lock one(spread.one_file, std::try_to_lock);
  if (!one.owns_lock() || has_failed(*spread.office)) return false;
  const std::uint64_t out = std::min<std::uint64_t>(MAX_CHUNKS_OUT, spread.ranks.size() * CHUNKS_PER_RANK);
  const std::uint64_t last_sized = info.size / SPREAD_CHUNK_SIZE;  // the chunk that holds the size's end
  std::array<bool, MAX_CHUNKS_OUT> asked_here{};                   // the slot's chunk was asked of a rank
  std::uint64_t asked = 0, joined = 0, end = NO_END;
  const auto ask = [&](std::uint64_t chunk, int rank) {
    asked_here[chunk % out] = ask_chunk(spread, chunk, chunk % out, rank, info, path);
  };
  // Answers are due within milliseconds: the post office looks for them often.
  spread.office->awaited.fetch_add(1);
  for (; asked < out && asked <= last_sized; ++asked) ask(asked, spread.ranks[asked % spread.ranks.size()]);
  bool failed = false;
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t total = 0, marks = 0;
  while (joined < asked) {
    const std::uint64_t chunk = joined++, slot = chunk % out;
    ChunkSum r;
    if (asked_here[slot]) {
      progress.before_wait();
      r = chunk_answer(spread, slot);
    }
    const int answered_by = r.ready ? spread.asked_of[slot].load(std::memory_order_relaxed) : -1;
    if (chunk < end && !failed) {
      if (!r.ready) r = read_chunk_of(file, *reader.buffer, chunk * SPREAD_CHUNK_SIZE, SPREAD_CHUNK_SIZE);
      if (!r.ready) {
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

}  // namespace

std::uint64_t SpreadAcrossRanks::min_size() const { return SPREAD_MIN_SIZE; }

bool SpreadAcrossRanks::read(const os::File& file, const std::string& path, const os::Info& info, Progress& progress,
                             const FileReader& reader, std::optional<std::uint32_t>& crc) const {
  return spread_read(spread_, file, path, info, progress, reader, crc);
}

void start_spread(Spread& spread, PostOffice& office, int ranks) {
  spread.office = &office;
  for (int rank = 1; rank < ranks; ++rank) spread.ranks.push_back(rank);
}

namespace {

// The chunk an ask names, if the file there is the asker's.
ChunkSum read_asked_chunk(const ChunkAsk& ask, ReadBuffer& buffer) {
  const os::File file = os::open_for_reading(ask.path.c_str());
  if (!file) return {};
  const std::optional<os::Info> info = os::info_of(file);
  if (!info || info->kind != os::Kind::regular || info->inode != ask.inode || info->size != ask.size) return {};
  return read_chunk_of(file, buffer, ask.offset, ask.length);
}

void answer_chunk(PostOffice& office, const ChunkAsk& ask, const ChunkSum& r) {
  std::string m;
  put_u8(m, static_cast<unsigned char>(CHUNK_DONE));
  put_u64(m, ask.slot);
  put_u8(m, r.ready ? 1 : 0);
  put_u64(m, r.crc);
  put_u64(m, r.length);
  post(office, {ask.from, SPREAD_TAG, std::move(m)});
}

void serve_chunks(void* context) {
  const ChunkThreadStart& start = *static_cast<const ChunkThreadStart*>(context);
  ChunkService& service = *start.service;
  // A chunk declined for want of memory (a long path's resolution) is the asker's to read.
  answer_asks(
      service.queue, *service.office, [&](const ChunkAsk& ask) { return read_asked_chunk(ask, *start.buffer); },
      [&](const ChunkAsk& ask, const ChunkSum& r) { answer_chunk(*service.office, ask, r); });
}

}  // namespace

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
    std::vector<os::Thread>& threads = service.queue.threads;
    threads.reserve(service.wanted);
    while (threads.size() < service.wanted) {
      std::unique_ptr<ReadBuffer> buffer = make_read_buffer();
      if (!buffer) break;
      service.starts.push_back({&service, buffer.get()});
      service.buffers.push_back(std::move(buffer));
      os::Thread thread = os::start_thread(serve_chunks, &service.starts.back());
      if (!thread) break;
      threads.push_back(std::move(thread));
    }
  }
  // With no thread to read it, the asker reads it.
  if (service.queue.threads.empty()) {
    answer_chunk(*service.office, ask, {});
    return true;
  }
  queue_ask(service.queue, std::move(ask));
  return true;
}

void stop_chunk_service(ChunkService& service) { stop_asks(service.queue); }

}  // namespace vordex::mpi
