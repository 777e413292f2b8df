// The checksum of an open file, read to its end, with the progress marks its reader shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/os.h"

namespace vordex {

// Progress marks are counted in reads of this many bytes, however the file is really read.
inline constexpr std::uint64_t READ_BLOCK_SIZE = 512;
// One mark per this many such reads.
inline constexpr std::uint64_t MARK_INTERVAL = 32;

// The marks due once bytes_read bytes have been read: one after the first read, then one
// after every MARK_INTERVAL-th read of READ_BLOCK_SIZE bytes, the last one that finds
// nothing included.
std::uint64_t marks_due(std::uint64_t bytes_read);
// The fewest bytes read once `marks` marks are due: marks_due's inverse, for a share of a file
// read that is never more than was.
constexpr std::uint64_t bytes_marked(std::uint64_t marks) {
  return marks <= 1 ? 0 : (marks - 1) * MARK_INTERVAL * READ_BLOCK_SIZE - (READ_BLOCK_SIZE - 1);
}

// What file_crc tells the one who shows its progress, always from the calling thread.
class Progress {
 public:
  virtual ~Progress() = default;
  // count more marks are due.
  virtual void add_marks(std::uint64_t count) = 0;
  // The read that comes next may take a while: whatever is due must be seen now.
  virtual void before_wait() = 0;
};

// Tells progress the marks due once `total` bytes are read that it has not been told of, the
// `reported` ones; counts them in `reported`.
void report_marks_due(Progress& progress, std::uint64_t total, std::uint64_t& reported);

// What one thread reads a file into, a block at a time.
inline constexpr std::size_t FILE_READ_SIZE = std::size_t{256} * 1024;
struct ReadBuffer {
  alignas(64) unsigned char bytes[FILE_READ_SIZE];
};
// A buffer for one thread's reads; null when there is no memory for it.
std::unique_ptr<ReadBuffer> make_read_buffer();

struct ChunkReaders;   // scan/chunk_reader.h
struct DirectoryCopy;  // scan/file_job.h
struct FileReader;

// Another way to read a large file: in pieces that other processes read too, each from the
// file that `path` names from the current directory, where `info` (the status of `file`, open
// here) says it is the same file; `file` itself reads whatever they cannot. read() returns
// false, having read nothing, when it does not take the file, which is then read here as
// usual; otherwise it sets crc as file_crc returns it.
class SpreadReader {
 public:
  virtual ~SpreadReader() = default;
  // The smallest file it is offered.
  virtual std::uint64_t min_size() const = 0;
  virtual bool read(const os::File& file, const std::string& path, const os::Info& info, Progress& progress,
                    const FileReader& reader, std::optional<std::uint32_t>& crc) const = 0;
};

// How one thread reads files: into its own buffer, and a large file in chunks, read side by
// side by the chunk readers, when they are not busy with another file.
struct FileReader {
  ReadBuffer* buffer = nullptr;
  ChunkReaders* chunks = nullptr;             // null: every file is read on this thread
  std::uint64_t chunk_min_size = 0;           // the smallest file that is read in chunks
  const std::atomic<bool>* cancel = nullptr;  // once set, the file being read is given up
  // A file of this device and inode (the list being written) is left to the caller: a job
  // that opens it reads nothing and says so (FileJob::HandBack::deferred).
  const os::Info* defer = nullptr;
  const SpreadReader* spread = nullptr;  // null: no file is read elsewhere
  // Set on a thread whose descriptor table may be its own: where it keeps its copy of the
  // last directory it read in. Such a thread has no chunk readers (chunks is null): `leave_to`
  // could not reach its files. A file for them it leaves to the caller
  // (FileJob::HandBack::left_to_caller) when it can keep them for it, and otherwise reads itself.
  DirectoryCopy* own_table = nullptr;
  ChunkReaders* leave_to = nullptr;
};

// Checksums file from its current position to its end. size_hint, the size the caller saw,
// paces the reports and decides whether the file is read in chunks. Leaves the file open.
// Returns nothing when a read failed or the read was cancelled. Each thread calls it with a
// reader of its own.
std::optional<std::uint32_t> file_crc(os::File& file, std::uint64_t size_hint, Progress& progress,
                                      const FileReader& reader);

}  // namespace vordex
