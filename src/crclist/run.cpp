#include "crclist/run.h"

#include <new>
#include <string_view>

#include "console/console.h"
#include "console/fatal_error.h"
#include "platform/os.h"

namespace vordex {
namespace {

// What ended a run.
struct Failure {
  std::optional<FatalError> fatal;  // its message; none: memory ran out
  std::string_view message() const { return fatal ? std::string_view(fatal->what()) : OUT_OF_MEMORY; }
};

// Runs step; false, with failure set, if it could not go on.
template <typename Step>
bool completes(Failure& failure, const Step& step) {
  try {
    step();
    return true;
  } catch (const FatalError& e) {
    failure.fatal = e;
  } catch (const std::bad_alloc&) {
    failure.fatal.reset();
  }
  return false;
}

}  // namespace

void work_in(const char* directory) {
  if (directory != nullptr && !os::change_directory(directory))
    fatal_error("Can't change to directory: %s\n", console_text(directory).c_str());
}

int own_run(Run& run, const std::function<void()>& body) {
  Failure failure;
  if (completes(failure, [&] {
        body();
        if (run.scheduler) run.scheduler->finish();
        if (run.list) finish_list(*run.list);
      })) {
    if (run.report == nullptr) return 0;
    end_progress(*run.report);
    write_summary(*run.report, false);
    return run.report->options.strict && !all_well(*run.report) ? 1 : 0;
  }
  // Everything queued before the failure is shown first, unless the failure is a file's own
  // outcome: then nothing after that file is (the scheduler knows which). A failure met on
  // the way came first, and ends the run in this one's place.
  if (run.scheduler) completes(failure, [&] { run.scheduler->finish(); });
  if (run.report != nullptr) end_progress(*run.report);
  show_fatal_message(failure.message());
  if (run.list) save_list(*run.list);
  // Counted as their lines were shown: what a full disk did not take is not listed.
  if (run.list && run.report != nullptr) {
    run.report->counts.listed = run.list->entries_written;
    run.report->counts.removed = run.list->removed;
  }
  if (run.report != nullptr) write_summary(*run.report, true);
  // The tool's -1 as DOS kept it, one byte; Windows would keep all 32 bits of -1.
  return 255;
}

}  // namespace vordex
