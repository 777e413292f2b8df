#include "scan/file_job.h"

#include <atomic>
#include <new>

#include "scan/chunk_reader.h"

namespace vordex {
namespace {

constexpr std::size_t KEPT_PATH_ROOM = 4096;

const char* name_of(const FileJob& job) {
  return job.fallback_used ? job.fallback_name.c_str() : job.path.c_str() + job.name_start;
}

os::File open_job_file(const FileJob& job, const os::File* dir) {
  return dir != nullptr ? os::open_for_reading(*dir, name_of(job)) : os::open_for_reading(name_of(job));
}

std::optional<os::Info> job_status(const FileJob& job, const os::File* dir) {
  return dir != nullptr ? os::info_at(*dir, name_of(job)) : os::info_at(name_of(job));
}

// The job's directory as this thread reaches it: its copy in the thread's own table, made when
// the job's directory is not the last one's. Null, with the job ended for want of descriptors,
// when no copy can be made: the caller tries it again in the process's table.
const os::File* job_directory(FileJob& job, const FileReader& reader) {
  if (!job.dir || reader.own_table == nullptr) return job.dir.get();
  DirectoryCopy& c = *reader.own_table;
  if (!c.copy || job.dir_serial == 0 || c.serial != job.dir_serial) {
    c.copy = os::File();
    c.serial = job.dir_serial;
    c.copy = os::copy_of_directory(*job.dir);
  }
  if (c.copy) return &c.copy;
  job.hand_back = FileJob::HandBack::no_descriptors;
  job.error_text = os::last_error_text();
  return nullptr;
}

// Everything before the reading: the job ends here, or its file is returned open, a regular
// file that this reader is to read itself.
os::File open_job(FileJob& job, const FileReader& reader) {
  const os::File* const dir = job_directory(job, reader);
  if (job.dir && dir == nullptr) return {};
  if (job.stat_when == FileJob::StatWhen::before_open) {
    // Opening is already an act on some devices and releases a writer waiting on a FIFO.
    job.info = job_status(job, dir);
    if (!job.info && !job.fallback_name.empty() && os::not_found(os::last_error_code())) {
      job.fallback_used = true;
      job.info = job_status(job, dir);
    }
    if (!job.info || job.info->kind != os::Kind::regular) {
      job.outcome = job.info ? FileJob::Outcome::not_regular : FileJob::Outcome::cannot_open;
      if (!job.info) job.error = os::last_error_code();
      return {};
    }
  }
  os::File file = open_job_file(job, dir);
  if (!file) {
    const int error = os::last_error_code();
    if (os::out_of_descriptors(error)) {
      job.hand_back = FileJob::HandBack::no_descriptors;
      job.error_text = os::error_text(error);
      return {};
    }
    job.outcome = FileJob::Outcome::cannot_open;
    job.error = error;
    if (job.stat_when == FileJob::StatWhen::after_failure) {
      job.info = job_status(job, dir);
      if (!job.info) {
        job.outcome = FileJob::Outcome::no_status;
        job.error = os::last_error_code();
        job.unreachable = os::entry_unreachable(job.error);
        job.exists = dir != nullptr ? os::entry_exists(*dir, name_of(job)) : true;
      }
    }
    return {};
  }
  // Confirmed on the open file, in case the entry was replaced since its status was read.
  job.info = os::info_of(file);
  if (!job.info || job.info->kind != os::Kind::regular) {
    job.outcome = FileJob::Outcome::not_regular;
    return {};
  }
  if (reader.defer != nullptr && job.info->device == reader.defer->device && job.info->inode == reader.defer->inode) {
    job.hand_back = FileJob::HandBack::deferred;
    return {};
  }
  if (reader.leave_to != nullptr && job.info->size >= reader.chunk_min_size && keep_chunk_readers(*reader.leave_to)) {
    job.hand_back = FileJob::HandBack::left_to_caller;
    return {};
  }
  return file;
}

void read_job(FileJob& job, os::File& file, JobProgress& progress, const FileReader& reader) {
  progress.opened();
  std::optional<std::uint32_t> crc;
  const SpreadReader* spread = reader.spread;
  const bool spread_read = spread != nullptr && job.info->size >= spread->min_size() &&
                           spread->read(file, opened_path(job), *job.info, progress, reader, crc);
  if (!spread_read) crc = file_crc(file, job.info->size, progress, reader);
  job.outcome = crc ? FileJob::Outcome::checksummed : FileJob::Outcome::read_failed;
  job.crc = crc.value_or(0);
}

}  // namespace

std::string opened_path(const FileJob& job) { return std::string(job.path, 0, job.name_start) + name_of(job); }

void refill_file_job(FileJob& job, const std::shared_ptr<const os::File>& dir, std::uint64_t dir_serial,
                     std::string_view path, std::size_t name_start, FileJob::StatWhen stat_when) {
  // Field by field, not from a new job: this is the main thread's work for every file, and
  // the directory, most often the one it held already, costs nothing then.
#if defined(__x86_64__) && defined(__GLIBCXX__)
  static_assert(sizeof(FileJob) == 160, "a field added to FileJob is to be set here too");
#endif
  job.dir = dir;
  job.dir_serial = dir_serial;
  // The room of a path far longer than most is not kept: it would stay with its slot.
  if (job.path.capacity() > KEPT_PATH_ROOM) job.path = std::string();
  job.path.assign(path);
  job.name_start = name_start;
  job.stat_when = stat_when;
  job.fallback_name.clear();
  job.fallback_used = false;
  job.outcome = FileJob::Outcome::cannot_open;
  job.crc = 0;
  job.info.reset();
  job.exists = true;
  job.unreachable = false;
  job.hand_back = FileJob::HandBack::none;
  job.error_text = "";
  job.error = 0;
}

std::uint64_t new_directory_serial() {
  // Only the count itself needs to be atomic: a serial orders nothing.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

os::File open_file_job(FileJob& job, const FileReader& reader) noexcept {
  job.hand_back = FileJob::HandBack::none;
  try {
    return open_job(job, reader);
  } catch (const std::bad_alloc&) {
    // Only a long path's resolution allocates here.
    job.outcome = FileJob::Outcome::out_of_memory;
    return {};
  }
}

void read_file_job(FileJob& job, os::File& file, JobProgress& progress, const FileReader& reader) noexcept {
  try {
    read_job(job, file, progress, reader);
  } catch (const std::bad_alloc&) {
    // Only a large file's path to read it elsewhere allocates here; the file was not read.
    job.outcome = FileJob::Outcome::out_of_memory;
  }
}

void run_file_job(FileJob& job, JobProgress& progress, const FileReader& reader) noexcept {
  os::File file = open_file_job(job, reader);
  if (file) read_file_job(job, file, progress, reader);
}

}  // namespace vordex
