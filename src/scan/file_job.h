// One file to open and checksum, on this thread or on a pool of reader threads, and what
// came of it. Whichever thread runs it, a job does the same system calls in the same order,
// so its outcome, and what its report line shows, does not depend on where it ran.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/os.h"
#include "scan/file_crc.h"

namespace vordex {

struct FileJob {
  enum class Status {
    known,           // the caller has read the entry's status already: just open it
    before_open,     // open only what its status shows to be a regular file
    after_failure,   // when the open fails, read the status to tell why
  };
  enum class Outcome {
    checksummed,     // crc holds the checksum
    read_failed,     // opened, then reading failed part-way
    not_regular,     // info tells what it is instead; it was not read
    cannot_open,     // info, if any, tells what is there
    no_descriptors,  // the process has run out of them; error_text says so
    no_status,       // neither opened nor its status read; `exists` says if anything is there
  };

  std::shared_ptr<const os::File> dir;  // where name resolves; null: the current directory
  std::string name;
  Status status = Status::known;
  // Tried in name's place when nothing of that name is there (another system's spelling).
  std::string fallback_name;

  Outcome outcome = Outcome::cannot_open;
  std::uint32_t crc = 0;
  std::optional<os::Info> info;
  bool exists = true;
  const char* error_text = "";
};

inline FileJob make_file_job(std::shared_ptr<const os::File> dir, std::string name,
                             FileJob::Status status) {
  FileJob job;
  job.dir = std::move(dir);
  job.name = std::move(name);
  job.status = status;
  return job;
}

// What a job tells the one who shows it, besides the marks.
class JobProgress : public Progress {
 public:
  // The file is open and is a regular file: its reading starts now.
  virtual void opened() = 0;
};

// Runs job and fills in its outcome.
void run_file_job(FileJob& job, JobProgress& progress);

}  // namespace vordex
