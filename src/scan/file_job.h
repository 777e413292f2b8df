// One file to open and checksum, on this thread or on a pool of reader threads, and what
// came of it. Whichever thread runs it, a job does the same system calls in the same order,
// so its outcome, and what its report line shows, does not depend on where it ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os.h"
#include "scan/file_crc.h"

namespace vordex {

struct FileJob {
  // When the job reads the entry's status.
  enum class StatWhen : std::uint8_t {
    never,          // the caller has read it already: just open the entry
    before_open,    // open only what its status shows to be a regular file
    after_failure,  // when the open fails, read the status to tell why
  };
  // What came of the file.
  enum class Outcome : std::uint8_t {
    checksummed,     // crc holds the checksum
    read_failed,     // opened, then reading failed part-way
    not_regular,     // info tells what it is instead; it was not read
    cannot_open,     // info, if any, tells what is there
    no_descriptors,  // the process has run out of them, also once some were freed; error_text says so
    no_status,       // neither opened nor its status read; `exists` says if anything is there
    out_of_memory,   // the job could not get the memory it needed
    lost_elsewhere,  // handed to a reader elsewhere that was lost; error_text says which
  };
  // What a reader hands back instead of an outcome: the job, not run to its end, for the one
  // who shows it to run again on its own thread. The scheduler alone reads it; a mode sees
  // outcomes only.
  enum class HandBack : std::uint8_t {
    none,
    deferred,        // the file is the reader's `defer`: not read, to be read after every file before it
    no_descriptors,  // the process has run out of them: to be tried again once some are freed
    left_to_caller,  // for the chunk readers, kept for it (keep_chunk_readers): not read
  };

  // In the order of who touches them, for a job that one thread fills in and another runs:
  // first, in 48 bytes, the outcome that the runner writes (and stat_when and fallback_used,
  // which it reads for every job); then, in the next 64, what the runner only reads; last,
  // what is touched only when something goes wrong. A queue that keeps 16 bytes of its own ahead of a job, on a
  // line's start, has the runner's writes and its own on one cache line and the runner's reads
  // on the next: each job moves two lines between the threads, not three.
  Outcome outcome = Outcome::cannot_open;
  StatWhen stat_when = StatWhen::never;
  bool exists = true;
  bool fallback_used = false;  // the name opened is fallback_name
  std::uint32_t crc = 0;
  std::optional<os::Info> info;

  std::shared_ptr<const os::File> dir;  // where the name resolves; null: the current directory
  // Tells dir apart from every other directory shared in the process, before or since, as its
  // address cannot (new_directory_serial); 0 where no one said.
  std::uint64_t dir_serial = 0;
  // The file as its report names it, ending with the name to open: one string for both, as
  // a pool holds many thousands of jobs.
  std::string path;
  std::size_t name_start = 0;

  bool unreachable = false;             // no_status: because of the entry itself (os::entry_unreachable)
  HandBack hand_back = HandBack::none;  // in the padding after `unreachable`, written only on a hand-back
  // cannot_open, no_status: the system's code for why (os::error_text), 0 if none; in the
  // padding after `unreachable` too.
  int error = 0;
  // Tried in the name's place when nothing of that name is there (another system's spelling).
  std::string fallback_name;
  const char* error_text = "";
};

// A job for the name that ends path at name_start.
inline FileJob make_file_job(std::shared_ptr<const os::File> dir, std::string path, std::size_t name_start,
                             FileJob::StatWhen stat_when) {
  FileJob job;
  job.dir = std::move(dir);
  job.path = std::move(path);
  job.name_start = name_start;
  job.stat_when = stat_when;
  return job;
}

// The path, from where the run works, of what the job opens: its fallback name's once that
// was used.
std::string opened_path(const FileJob& job);

// A number that no directory was given before, for FileJob::dir_serial.
std::uint64_t new_directory_serial();

// The directory that a thread with a descriptor table of its own read in last, copied into
// that table.
struct DirectoryCopy {
  std::uint64_t serial = 0;  // the FileJob::dir_serial of the directory it is a copy of
  os::File copy;
};

// Makes job, whatever it held, the job make_file_job makes, in the room its path has.
void refill_file_job(FileJob& job, const std::shared_ptr<const os::File>& dir, std::uint64_t dir_serial,
                     std::string_view path, std::size_t name_start, FileJob::StatWhen stat_when);

// What a job tells the one who shows it, besides the marks.
class JobProgress : public Progress {
 public:
  // The file is open and is a regular file: its reading starts now.
  virtual void opened() = 0;
};

// Runs job with reader, this thread's own, and fills in its outcome. Ends no process and
// throws nothing: whatever goes wrong is the outcome.
void run_file_job(FileJob& job, JobProgress& progress, const FileReader& reader) noexcept;

// run_file_job in two halves, for a reader that opens several files before it reads any:
// open_file_job ends the job (a closed File, the outcome set), or returns its file open and
// checked, for read_file_job to read.
os::File open_file_job(FileJob& job, const FileReader& reader) noexcept;
void read_file_job(FileJob& job, os::File& file, JobProgress& progress, const FileReader& reader) noexcept;

}  // namespace vordex
