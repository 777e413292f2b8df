#include "sched/scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "console/console.h"
#include "platform/os.h"
#include "scan/chunk_reader.h"

namespace vordex {
namespace {

// While files are read ahead, lines that are ready reach standard output at least this often
// (and at once whenever this thread is about to wait), rather than in one write each.
constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds(10);
// How often the mode may show how far the run has come.
constexpr auto TICK_INTERVAL = std::chrono::milliseconds(250);
// Calls of show_ready that may pass without a look at the clock, while nothing waits.
constexpr unsigned CLOCK_EVERY = 16;

void put_marks(std::uint64_t count) {
  static constexpr std::string_view DOTS = "................................................................";
  for (; count > DOTS.size(); count -= DOTS.size()) console_put(DOTS);
  console_put(DOTS.substr(0, count));
}

void begin_line(std::string_view verb, std::string_view path) {
  console_put(verb);
  console_put_path(path);
  console_put(" ");
}

}  // namespace

bool runs_shown_alike(bool show_progress) { return !show_progress || !os::standard_output_is_terminal(); }

void report_line(std::string_view head, std::string_view path, std::string_view tail) {
  console_put(head);
  console_put_path(path);
  console_put(tail);
  console_flush();
}

// A file read here and now: its line begins once it is open, and its marks show as it is read,
// when the progress is shown at all; the mode is told how far it has come meanwhile.
class Scheduler::Line final : public JobProgress {
 public:
  Line(Scheduler& owner, const FileJob& job) : owner_(owner), job_(job) {}
  void opened() override {
    if (!owner_.show_progress_) return;
    begin_line(owner_.mode_.verb(), job_.path);
    begun = true;
  }
  void add_marks(std::uint64_t count) override {
    if (owner_.show_progress_) put_marks(count);
    marks_ += count;
    // Within a file read on past its first mark only: a small file's one mark needs no look at
    // the clock, which its end takes anyway.
    if (marks_ <= 1) return;
    // The job's status is this thread's own here, complete once the file is open.
    const std::uint64_t size = job_.info ? job_.info->size : 0;
    owner_.tick_if_due(std::chrono::steady_clock::now(), {std::min(bytes_marked(marks_), size), size});
  }
  void before_wait() override { console_flush(); }
  bool begun = false;

 private:
  Scheduler& owner_;
  const FileJob& job_;
  std::uint64_t marks_ = 0;
};

Scheduler::Scheduler(ReportMode& mode, Readers& readers, bool show_progress)
    : mode_(mode), pool_(readers.pool.get()), own_(own_reader(readers)), show_progress_(show_progress) {
  // A run's files come back only once the run is done: their lines, if shown, are formed whole
  // by the readers, which is the same bytes but for a terminal, where someone watches each
  // line begin and its marks come. With one reader (one CPU) this thread's hand-offs cost no
  // other core's time: runs gave nothing there from memory, and from the disk a little less.
  if (pool_ != nullptr && runs_shown_alike(show_progress_) && pool_takes_runs(*pool_) && pool_readers(*pool_) > 1)
    quick_ = mode_.quick_finish();
}

void Scheduler::add_line(std::string_view head, std::string_view path, std::string_view tail, std::uint64_t* shown) {
  hand_over();
  if (items_.empty()) {
    report_line(head, path, tail);
    if (shown != nullptr) ++*shown;
    return;
  }
  std::string text(head);
  text += console_text(path);
  text += tail;
  lines_.push_back(std::move(text));
  try {
    items_.push_back({shown, 0, false});
  } catch (...) {
    lines_.pop_back();
    throw;
  }
  ++waiting_files_;
  waiting_bytes_ += lines_.back().size();
  wait_for_room();
}

void Scheduler::wait_for_room() {
  while (!items_.empty() && too_many_waiting(waiting_files_, waiting_bytes_)) show_ready(true);
}

void Scheduler::add_file(const std::shared_ptr<const os::File>& dir, std::uint64_t dir_serial, std::string_view path,
                         std::size_t name_start, FileJob::StatWhen stat_when, std::uint32_t expected) {
  if (quick_ == nullptr || path.size() > MAX_RUN_PATH_BYTES) {
    refill_file_job(file_to_add(), dir, dir_serial, path, name_start, stat_when);
    add_filled_file(expected);
    return;
  }
  // A run's file takes the room of a job: no more files wait, in runs, than the pool holds
  // jobs, which the readers' plan sized to the memory there is.
  const std::size_t most_files = pool_capacity(*pool_);
  if (open_run_ != nullptr &&
      (open_run_->dir != dir || open_run_->dir_serial != dir_serial || !open_run_->has_room(path.size()) ||
       too_many_waiting(waiting_files_, waiting_bytes_) || waiting_files_ >= most_files))
    hand_over();
  if (open_run_ == nullptr) {
    // Its job's room in the pool is had now: nothing else is queued while a run is open.
    wait_for_a_job();
    while (!items_.empty() && waiting_files_ >= most_files) show_ready(true);
    if (spare_runs_.empty()) {
      runs_.push_back(std::make_unique<FileRun>());
      spare_runs_.push_back(runs_.back().get());
    }
    open_run_ = spare_runs_.back();
    spare_runs_.pop_back();
    open_run_->dir = dir;
    open_run_->dir_serial = dir_serial;
    open_run_->quick = quick_;
    if (show_progress_) open_run_->verb = mode_.verb();
  }
  FileRun& run = *open_run_;
  // The file first, then its path, which is taken back if it cannot be had: the run stays whole.
  run.files.push_back({static_cast<std::uint32_t>(run.paths.size() + path.size()),
                       static_cast<std::uint32_t>(name_start), expected, stat_when, false, false, 0, 0, 0, 0});
  try {
    run.paths.append(path);
  } catch (...) {
    run.files.pop_back();
    throw;
  }
  ++waiting_files_;
  waiting_bytes_ += path.size();
  if (run.full()) hand_over();
}

void Scheduler::add_path(std::string& path, std::string& fallback, std::uint32_t expected) {
  if (quick_ != nullptr && fallback.empty() && path.size() <= MAX_RUN_PATH_BYTES) {
    add_file(nullptr, 0, path, 0, FileJob::StatWhen::before_open, expected);
    return;
  }
  FileJob& job = file_to_add();
  refill_file_job(job, nullptr, 0, {}, 0, FileJob::StatWhen::before_open);
  job.path.swap(path);
  job.fallback_name.swap(fallback);
  add_filled_file(expected);
}

void Scheduler::hand_over() {
  if (open_run_ != nullptr) queue_run();
}

void Scheduler::queue_run() {
  FileRun& run = *open_run_;
  // Room for its item first: a run in the pool without one would never be shown.
  items_.push_back({nullptr, 0, true});
  open_run_ = nullptr;
  submit_run(*pool_, run);
  show_ready(false);
}

void Scheduler::wait_for_a_job() {
  while (!pool_has_room(*pool_)) show_ready(true);
  wait_for_room();
}

FileJob& Scheduler::file_to_add() {
  if (pool_ == nullptr) return own_job_;
  hand_over();
  wait_for_a_job();
  return job_to_fill(*pool_);
}

void Scheduler::add_filled_file(std::uint32_t expected) {
  if (pool_ == nullptr) {
    finish_file(expected, own_job_, true);
    // Held no longer than the file was: the walk may have left its directory behind.
    own_job_.dir.reset();
    // Ready lines leave in one write every few milliseconds, as with readers, not in one write
    // each: into a pipe, a write per small file costs more than the file. Before any read that
    // may wait, what is due goes out anyway (JobProgress::before_wait, the list's before_wait).
    if (++unclocked_ < CLOCK_EVERY) return;
    unclocked_ = 0;
    if (const auto now = std::chrono::steady_clock::now(); now - last_flush_ >= FLUSH_INTERVAL) {
      console_flush();
      last_flush_ = now;
    }
    return;
  }
  const FileJob& job = job_to_fill(*pool_);
  // Room for its item first: a job in the pool without one would never be shown.
  items_.push_back({nullptr, expected, true});
  ++waiting_files_;
  waiting_bytes_ += job.path.size();
  submit_filled_job(*pool_);
  show_ready(false);
}

void Scheduler::finish() {
  if (!stopped_) hand_over();
  while (!stopped_ && !items_.empty()) show_ready(true);
  // With every file done, no directory is held for them: the walk may need the descriptors.
  if (pool_ != nullptr) let_go_of_directories(*pool_);
  mode_.show_held();
  console_flush();
}

// Runs the job here, unless a reader ran it already, and lets the mode finish it. A file
// that found no descriptor free is tried once more here after the mode closed what it can,
// and the deferred file is read here once the mode has it ready.
// Whatever escapes from here is the file's own failure, which ends the run at this file.
void Scheduler::finish_file(std::uint32_t expected, FileJob& job, bool ran_here) {
  try {
    Line line(*this, job);
    if (ran_here) run_file_job(job, line, own_);
    // A large file that a reader with a descriptor table of its own left: read here, where
    // the chunk readers reach it, before the retry below, which this thread's own opening
    // may need as much as a reader's; then the next such file may be left too.
    using HandBack = FileJob::HandBack;
    const bool left = job.hand_back == HandBack::left_to_caller;
    if (left) run_file_job(job, line, own_);
    if (job.hand_back == HandBack::no_descriptors) {
      mode_.free_descriptors();
      if (pool_ != nullptr) let_go_of_directories(*pool_);
      run_file_job(job, line, own_);
    }
    if (left && own_.chunks != nullptr) release_chunk_readers(*own_.chunks);
    if (job.hand_back == HandBack::deferred) {
      // Read here, after every file before it, as one reader reads it: the same checksum
      // whatever the number of readers.
      mode_.before_deferred();
      FileReader reader = own_;
      reader.defer = nullptr;
      run_file_job(job, line, reader);
    }
    // Out of descriptors even here, after the mode freed what it could: that is what came of
    // the file. Nothing else is handed back by this thread's own reading.
    if (job.hand_back == HandBack::no_descriptors) job.outcome = FileJob::Outcome::no_descriptors;
    job.hand_back = HandBack::none;
    if (line.begun || (!ran_here && oldest_begun_)) console_put(" ");
    mode_.finish(job, expected);
    if (ran_here) tick_if_due(std::chrono::steady_clock::now());
  } catch (...) {
    stopped_ = true;
    throw;
  }
}

// Shows a run's files in order: what its reader formed of those it finished, and the others as
// any file is shown; those it had no memory to read are read here.
void Scheduler::join_run(FileRun& run) {
  std::size_t left = 0;
  std::uint32_t formed_at = 0;
  std::size_t line_at = 0;
  for (std::size_t i = 0; i < run.files.size(); ++i) {
    const FileRun::File& file = run.files[i];
    if (i >= run.read) {
      run.fill(own_job_, i);
      finish_file(file.expected, own_job_, true);
      continue;
    }
    if (!file.quick) {
      FileJob& job = run.left[left++];
      // Its line begun as its reader read it, as the oldest file's is shown while it is read.
      if (show_progress_ && file.opened) {
        begin_line(mode_.verb(), job.path);
        put_marks(file.marks);
        oldest_begun_ = true;
      }
      finish_file(file.expected, job, false);
      oldest_begun_ = false;
      continue;
    }
    if (show_progress_) console_put(std::string_view(run.lines).substr(line_at, file.line_end - line_at));
    line_at = file.line_end;
    try {
      mode_.join_quick(std::string_view(run.formed).substr(formed_at, file.formed_end - formed_at), file.size);
    } catch (...) {
      stopped_ = true;
      throw;
    }
    formed_at = file.formed_end;
  }
  own_job_.dir.reset();
}

// Shows what is new of the oldest file: its line's head once it is open, and its marks.
void Scheduler::show_oldest(const JobState& state) {
  if (!show_progress_) return;
  if (state.opened && !oldest_begun_) {
    begin_line(mode_.verb(), oldest_job_path(*pool_));
    oldest_begun_ = true;
  }
  if (state.marks > oldest_marks_) {
    put_marks(state.marks - oldest_marks_);
    oldest_marks_ = state.marks;
  }
}

// Shows the queued items that are done, oldest first; with wait_for_oldest, first waits for
// the oldest file to finish, showing its progress meanwhile.
void Scheduler::show_ready(bool wait_for_oldest) {
  bool waited = !wait_for_oldest;
  while (!items_.empty()) {
    Item& item = items_.front();
    if (!item.is_file) {
      console_put(lines_.front());
      if (item.shown != nullptr) ++*item.shown;
      --waiting_files_;
      waiting_bytes_ -= lines_.front().size();
      lines_.pop_front();
      items_.pop_front();
      continue;
    }
    JobState state = oldest_job_state(*pool_);
    for (;;) {
      show_oldest(state);
      if (state.done || waited) break;
      console_flush();
      if (state.opened) {
        const std::uint64_t size = oldest_job_size(*pool_);
        tick_if_due(std::chrono::steady_clock::now(), {std::min(bytes_marked(state.marks), size), size});
      }
      state = oldest_job_state(*pool_, &state);
    }
    if (!state.done) break;
    if (FileRun* run = oldest_run(*pool_)) {
      items_.pop_front();
      waiting_files_ -= run->files.size();
      waiting_bytes_ -= run->paths.size();
      join_run(*run);
      release_oldest_job(*pool_);
      run->clear();
      spare_runs_.push_back(run);
      waited = true;
      continue;
    }
    FileJob& job = oldest_job(*pool_);
    const std::uint32_t expected = item.expected;
    items_.pop_front();
    --waiting_files_;
    waiting_bytes_ -= job.path.size();
    finish_file(expected, job, false);
    release_oldest_job(*pool_);
    oldest_begun_ = false;
    oldest_marks_ = 0;
    waited = true;
  }
  // The clock is looked at every few files while they come quickly, not after each: a small
  // file costs this thread little more than the look would.
  if (!wait_for_oldest && ++unclocked_ < CLOCK_EVERY) return;
  unclocked_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (wait_for_oldest || now - last_flush_ >= FLUSH_INTERVAL) {
    console_flush();
    last_flush_ = now;
  }
  tick_if_due(now);
}

void Scheduler::tick_if_due(std::chrono::steady_clock::time_point now, const FileUnderWay& oldest) {
  if (now - last_tick_ < TICK_INTERVAL) return;
  last_tick_ = now;
  mode_.tick(oldest);
}

}  // namespace vordex
