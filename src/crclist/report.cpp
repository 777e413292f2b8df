#include "crclist/report.h"

#include <chrono>
#include <utility>

#include "console/console.h"
#include "console/fatal_error.h"
#include "crclist/list_format.h"

namespace vordex {
namespace {

constexpr std::string_view READ_ERROR = "Error:  Could not read file\n";
// Lines that may wait behind an unfinished file before this thread waits for it, and the
// bytes their text and paths may take, which bound the memory whatever the paths' length.
constexpr std::size_t MAX_WAITING_ITEMS = MAX_POOL_JOBS + MAX_POOL_JOBS / 4;
constexpr std::size_t MAX_WAITING_BYTES = std::size_t{4} << 20;
// While files are read ahead, lines that are ready reach standard output at least this often
// (and at once whenever this thread is about to wait), rather than in one write each.
constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds(10);

void put_marks(std::uint64_t count) {
  static constexpr std::string_view DOTS =
      "................................................................";
  for (; count > DOTS.size(); count -= DOTS.size()) console_put(DOTS);
  console_put(DOTS.substr(0, count));
}

void begin_line(std::string_view verb, std::string_view path) {
  console_put(verb);
  console_put_path(path);
  console_put(" ");
}

// A file read here and now: its line begins once it is open, and its marks show as it is read.
class ConsoleLine final : public JobProgress {
 public:
  ConsoleLine(std::string_view verb, std::string_view path) : verb_(verb), path_(path) {}
  void opened() override {
    begin_line(verb_, path_);
    begun = true;
  }
  void add_marks(std::uint64_t count) override { put_marks(count); }
  void before_wait() override { console_flush(); }
  bool begun = false;

 private:
  std::string_view verb_, path_;
};

}  // namespace

void report_line(std::string_view head, std::string_view path, std::string_view tail) {
  console_put(head);
  console_put_path(path);
  console_put(tail);
  console_flush();
}

void end_scan_line(const FileJob& job) {
  console_put(job.outcome == FileJob::Outcome::checksummed ? "\n" : READ_ERROR);
}

void end_check_line(const FileJob& job, std::uint32_t expected) {
  if (job.outcome != FileJob::Outcome::checksummed) {
    console_put(READ_ERROR);
  } else if (job.crc == expected) {
    console_put("OK\n");
  } else {
    char text[] = "Error:  Expected ........, got ........\n";
    format_hex8(expected, text + 17);
    format_hex8(job.crc, text + 31);
    console_put(text);
  }
}

ReportQueue::ReportQueue(ReportMode& mode, FilePool* pool) : mode_(mode), pool_(pool) {
  before_fatal_message(
      [](void* context) {
        // A fatal error of a file's own outcome ends the run right there: nothing queued
        // after that file may be shown.
        auto* queue = static_cast<ReportQueue*>(context);
        if (!queue->finishing_file_) queue->finish();
      },
      this);
}

ReportQueue::~ReportQueue() { before_fatal_message(nullptr, nullptr); }

void ReportQueue::add_line(std::string_view head, std::string_view path, std::string_view tail) {
  if (items_.empty()) {
    report_line(head, path, tail);
    return;
  }
  std::string text(head);
  text += console_text(path);
  text += tail;
  waiting_bytes_ += text.size();
  items_.push_back({std::move(text), {}, false});
  wait_for_room();
}

void ReportQueue::wait_for_room() {
  while (!items_.empty() && (items_.size() > MAX_WAITING_ITEMS || waiting_bytes_ > MAX_WAITING_BYTES))
    show_ready(true);
}

void ReportQueue::add_file(FileJob job, QueuedFile file) {
  if (pool_ == nullptr) {
    finish_file(file, job);
    console_flush();
    return;
  }
  while (!pool_has_room(*pool_)) show_ready(true);
  wait_for_room();
  waiting_bytes_ += job.path.size();
  submit_job(*pool_, std::move(job));
  items_.push_back({{}, file, true});
  show_ready(false);
}

void ReportQueue::finish() {
  while (!items_.empty()) show_ready(true);
  console_flush();
}

// Runs the job here, unless a reader ran it already, and lets the mode finish it. A file
// that found no descriptor free is tried once more here after the mode closed what it can.
void ReportQueue::finish_file(const QueuedFile& file, FileJob& job) {
  ConsoleLine line(mode_.verb(), job.path);
  const bool ran_here = pool_ == nullptr;
  if (ran_here) run_file_job(job, line);
  if (job.outcome == FileJob::Outcome::no_descriptors) {
    mode_.free_descriptors();
    run_file_job(job, line);
  }
  if (line.begun || (!ran_here && oldest_begun_)) console_put(" ");
  finishing_file_ = true;
  mode_.finish(file, job);
  finishing_file_ = false;
}

// Shows what is new of the oldest file: its line's head once it is open, and its marks.
void ReportQueue::show_oldest(const JobState& state) {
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
void ReportQueue::show_ready(bool wait_for_oldest) {
  bool waited = !wait_for_oldest;
  while (!items_.empty()) {
    Item& item = items_.front();
    if (!item.is_file) {
      console_put(item.line);
      waiting_bytes_ -= item.line.size();
      items_.pop_front();
      continue;
    }
    JobState state = oldest_job_state(*pool_);
    for (;;) {
      show_oldest(state);
      if (state.done || waited) break;
      console_flush();
      state = oldest_job_state(*pool_, &state);
    }
    if (!state.done) break;
    FileJob job = take_oldest_job(*pool_);
    const QueuedFile file = item.file;
    items_.pop_front();
    waiting_bytes_ -= job.path.size();
    finish_file(file, job);
    oldest_begun_ = false;
    oldest_marks_ = 0;
    waited = true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (wait_for_oldest || now - last_flush_ >= FLUSH_INTERVAL) {
    console_flush();
    last_flush_ = now;
  }
}

}  // namespace vordex
