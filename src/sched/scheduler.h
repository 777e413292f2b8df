// The run's in-order scheduler: the files and lines of one run, shown in the order the mode
// met them, whichever thread read each file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/file_job.h"
#include "sched/fifo_ring.h"
#include "sched/file_pool.h"
#include "sched/readers.h"

namespace vordex {

// Lines and files that may wait behind an unfinished file, and the bytes of their text and
// paths, before the thread that adds them waits for it: what bounds the memory whatever the
// paths' length.
inline constexpr std::size_t MAX_WAITING_ITEMS = MAX_POOL_JOBS + MAX_POOL_JOBS / 4;
inline constexpr std::size_t MAX_WAITING_BYTES = std::size_t{4} << 20;
// Whether that many items of that many bytes are more than may wait.
constexpr bool too_many_waiting(std::size_t items, std::size_t bytes) {
  return items > MAX_WAITING_ITEMS || bytes > MAX_WAITING_BYTES;
}

// Whether a run's lines show the same in runs of files (Scheduler::add_file) as file by file,
// to whoever looks: where no file's progress is shown, or standard output is no terminal.
bool runs_shown_alike(bool show_progress);

// A line of its own, shown at once: head, the path, tail (which ends the line).
void report_line(std::string_view head, std::string_view path, std::string_view tail);

// The oldest file while it is read, for a count of bytes that moves within a large file.
struct FileUnderWay {
  std::uint64_t read = 0;  // bytes read of it so far, at least
  std::uint64_t size = 0;  // its size once it is open; 0 before
};

// What a mode does with its files' outcomes.
class ReportMode {
 public:
  virtual ~ReportMode() = default;
  // The head of a file's line, "Scanning " or "Checking ".
  virtual std::string_view verb() const = 0;
  // The file is done: ends its line, if one was begun (reading started), and does what its
  // outcome asks (an entry, a message). Throws FatalError when the outcome ends the run.
  virtual void finish(const FileJob& job, std::uint32_t expected) = 0;
  // The process ran out of descriptors: close what can be opened again later.
  virtual void free_descriptors() = 0;
  // A few times a second while files are shown, also while a large one is read: time to show
  // how far the run has come.
  virtual void tick(const FileUnderWay& oldest) { static_cast<void>(oldest); }
  // The readers' deferred file comes next, everything before it done: make it what it is to
  // be read as (build mode: the list, with every entry before this one written).
  virtual void before_deferred() = 0;
  // Everything queued has been shown: show what the mode still holds back.
  virtual void show_held() {}
  // What the readers may finish of the mode's files themselves, if anything, where no file's
  // progress is shown: a file finished so is shown by join_quick, what was formed of it and
  // its size, in its turn.
  virtual const QuickFinish* quick_finish() const { return nullptr; }
  virtual void join_quick(std::string_view formed, std::uint64_t size) {
    static_cast<void>(formed);
    static_cast<void>(size);
  }
};

// Without a pool each file is read at once on this thread; with one, files are read ahead on
// its readers while this thread shows each line as soon as every line before it is shown, and
// the oldest file's marks while it is read. Only the thread that made it uses it.
class Scheduler {
 public:
  // show_progress: each file's line begins once it is open, and shows its marks; otherwise
  // the mode writes whatever it shows of a file when the file is done.
  Scheduler(ReportMode& mode, Readers& readers, bool show_progress = true);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A line of its own, after everything queued before it; `shown`, if given, counts it once it
  // is shown.
  void add_line(std::string_view head, std::string_view path, std::string_view tail, std::uint64_t* shown = nullptr);
  // A file to open and checksum, after everything queued before it, in two steps and in the
  // room of the files before: the job to fill in whole (refill_file_job), then its adding;
  // `expected` is what the mode compares its checksum with, if anything. Jobs and their paths
  // are made once, not once a file.
  FileJob& file_to_add();
  void add_filled_file(std::uint32_t expected = 0);
  // The same in one step, for a file named in a directory, as refill_file_job names it. Files
  // of one directory in a row go to the readers as one run of files where the mode lets the
  // readers finish them (ReportMode::quick_finish); the run is held back until it is full, or
  // until a file or line of another kind comes, or hand_over.
  void add_file(const std::shared_ptr<const os::File>& dir, std::uint64_t dir_serial, std::string_view path,
                std::size_t name_start, FileJob::StatWhen stat_when, std::uint32_t expected = 0);
  // The same for a file named by its path alone, read only if its status shows a regular file
  // (FileJob::StatWhen::before_open), and `fallback` as FileJob::fallback_name: a path of any
  // length is taken, swapped into a job's room, and a short one copied into a run.
  void add_path(std::string& path, std::string& fallback, std::uint32_t expected);
  // Queues the run held back, if any: before this thread waits for anything but the readers.
  void hand_over();
  // Shows everything queued, waiting for the readers as needed; nothing more once a file's own
  // outcome has ended the run, since nothing after that file may be shown.
  void finish();

 private:
  // A file, or a line of its own, whose text waits in lines_: most items are files, which need
  // no room for one.
  struct Item {
    std::uint64_t* shown;    // counts the line once shown, if any
    std::uint32_t expected;  // a file's, when is_file
    bool is_file;            // a file, or a run of them (the pool says which)
  };
  void show_ready(bool wait_for_oldest);
  void show_oldest(const JobState& state);
  void wait_for_room();
  // Waits until the pool has room for one more job and the queue for one more item.
  void wait_for_a_job();
  void finish_file(std::uint32_t expected, FileJob& job, bool ran_here);
  void queue_run();
  void join_run(FileRun& run);
  void tick_if_due(std::chrono::steady_clock::time_point now, const FileUnderWay& oldest = {});
  class Line;

  ReportMode& mode_;
  FilePool* pool_;
  FileReader own_;  // how this thread reads the files it reads itself
  bool show_progress_;
  FifoRing<Item> items_;
  std::deque<std::string> lines_;  // the text of each line of its own in items_, in order
  FileJob own_job_;                // the file to read here, when there is no pool
  std::size_t waiting_files_ = 0;  // files and lines in items_, each file of a run counted
  std::size_t waiting_bytes_ = 0;  // of the lines and paths in items_
  // Runs of files, when the readers finish files (ReportMode::quick_finish): the one being
  // filled, those to reuse, and all there are.
  const QuickFinish* quick_ = nullptr;
  FileRun* open_run_ = nullptr;
  std::vector<FileRun*> spare_runs_;
  std::vector<std::unique_ptr<FileRun>> runs_;
  bool oldest_begun_ = false;       // the oldest file's line has begun
  std::uint64_t oldest_marks_ = 0;  // marks of it shown
  std::chrono::steady_clock::time_point last_flush_{};
  bool stopped_ = false;  // a file's own outcome ended the run
  std::chrono::steady_clock::time_point last_tick_{};
  unsigned unclocked_ = 0;  // calls of show_ready since the clock was looked at
};

}  // namespace vordex
