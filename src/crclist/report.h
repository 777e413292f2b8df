// The console lines of both modes, each put together here and nowhere else, and the queue
// that shows them in the order the mode met their files, whichever thread read each file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "scan/file_job.h"
#include "scan/file_pool.h"

namespace vordex {

// A line of its own, shown at once: head, the path, tail (which ends the line).
void report_line(std::string_view head, std::string_view path, std::string_view tail);

// What a mode needs of a waiting file besides its job, which names it.
struct QueuedFile {
  std::uint32_t expected = 0; // check mode: the checksum the list gives
};

// What a mode does with its files' outcomes.
class ReportMode {
 public:
  virtual ~ReportMode() = default;
  // The head of a file's line, "Scanning " or "Checking ".
  virtual std::string_view verb() const = 0;
  // The file is done: ends its line, if one was begun (reading started), and does what its
  // outcome asks (an entry, a message, the end of the run).
  virtual void finish(const QueuedFile& file, const FileJob& job) = 0;
  // The process ran out of descriptors: close what can be opened again later.
  virtual void free_descriptors() = 0;
};

// Ends a read file's line as build mode does: a newline, or the read error.
void end_scan_line(const FileJob& job);
// Ends a read file's line as check mode does: the verdict against expected.
void end_check_line(const FileJob& job, std::uint32_t expected);

// The files and lines of one run, in order. Without a pool each file is read at once on this
// thread; with one, files are read ahead on its readers while this thread shows each line as
// soon as every line before it is shown, and the oldest file's marks while it is read.
class ReportQueue {
 public:
  // A fatal error while the queue is in use first shows everything queued before it.
  ReportQueue(ReportMode& mode, FilePool* pool);
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // A line of its own, after everything queued before it.
  void add_line(std::string_view head, std::string_view path, std::string_view tail);
  // A file to open and checksum, after everything queued before it.
  void add_file(FileJob job, QueuedFile file);
  // Shows everything queued, waiting for the readers as needed.
  void finish();

 private:
  struct Item {
    std::string line;     // a line of its own, or
    QueuedFile file;      // a file, when is_file
    bool is_file;
  };
  void show_ready(bool wait_for_oldest);
  void show_oldest(const JobState& state);
  void wait_for_room();
  void finish_file(const QueuedFile& file, FileJob& job);

  ReportMode& mode_;
  FilePool* pool_;
  std::deque<Item> items_;
  std::size_t waiting_bytes_ = 0;    // of the lines and paths in items_
  bool oldest_begun_ = false;        // the oldest file's line has begun
  std::uint64_t oldest_marks_ = 0;   // marks of it shown
  std::chrono::steady_clock::time_point last_flush_{};
  bool finishing_file_ = false;      // the mode is acting on a file's outcome
};

}  // namespace vordex
