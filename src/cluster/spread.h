// Large files read across the ranks of vordex-mpi. A reader that opens a file of 64 MiB or more
// has it read in chunks by every rank that serves (all but 0), each chunk from a register of 0,
// and joins them in file order (crc_shift), as a process's chunk readers do with threads. A
// rank reads a chunk only of the same file, by its inode and size as the reader saw them
// (another node may number its device differently); a chunk it declines, or that cannot be
// asked for, the reader reads itself from the file it holds open. So the outcome is the one
// reading it here would have had, and the other ranks only make it come sooner. Chunks go on a
// tag of their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/ask_queue.h"
#include "cluster/post_office.h"
#include "platform/os.h"
#include "scan/file_crc.h"

namespace vordex::mpi {

constexpr int SPREAD_TAG = 32767;              // the least upper bound MPI allows tags: above every link's
constexpr char CHUNK = 'C', CHUNK_DONE = 'K';  // the kinds of an ask and its answer
constexpr unsigned MAX_CHUNKS_OUT = 64;
constexpr unsigned MAX_CHUNK_THREADS = 16;

struct Spread;

// What the readers here are given: their large files read across the ranks, by `spread`.
class SpreadAcrossRanks final : public SpreadReader {
 public:
  explicit SpreadAcrossRanks(Spread& spread) : spread_(spread) {}
  std::uint64_t min_size() const override;
  bool read(const os::File& file, const std::string& path, const os::Info& info, Progress& progress,
            const FileReader& reader, std::optional<std::uint32_t>& crc) const override;

 private:
  Spread& spread_;
};

// One process's reading of large files across ranks, one file at a time: chunk n's reply comes
// to replies[n % chunks out], from the rank in asked_of there.
struct Spread {
  PostOffice* office = nullptr;
  std::vector<int> ranks;           // that read chunks
  SpreadAcrossRanks reader{*this};  // what the readers here are given
  // Held, tried and never waited for, by the one file read across the ranks at a time; it
  // guards no field of its own: the replies are that file's, and the post office writes them
  // through asked_of.
  std::mutex one_file;
  std::array<Reply, MAX_CHUNKS_OUT> replies;
  std::array<std::atomic<int>, MAX_CHUNKS_OUT> asked_of{};
};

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
  AskQueue<ChunkAsk> queue;
  // Each thread's buffer and start stay where they are while it runs; only the threads read
  // them, through their starts, which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  std::vector<std::unique_ptr<ReadBuffer>> buffers;
  // cppcheck-suppress unusedStructMember
  std::vector<ChunkThreadStart> starts;
};

// Makes spread the reader of this process's large files, with office and every rank but 0.
void start_spread(Spread& spread, PostOffice& office, int ranks);
// Hands the reader of a chunk its answer, on the post office's thread; false if it makes no
// sense.
bool deliver_chunk_done(Spread& spread, Mail& mail);
// No answer will come any more: every reader that waits for one reads the chunk itself.
void chunks_never_come(Spread& spread);
// Takes an ask from the post office, and starts the threads with the first; false if it makes
// no sense.
bool take_chunk_ask(ChunkService& service, const Mail& mail);
// Ends the threads: each finishes the chunk it reads, and asks still queued are dropped.
void stop_chunk_service(ChunkService& service);

}  // namespace vordex::mpi
