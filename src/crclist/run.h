// One run of a mode, and the one place that ends it.
//
// Who owns what: a Run holds the run's list writer (build mode), its readers (the pool and the
// chunk readers, whose threads it joins when it goes) and its scheduler; a mode's own state
// (the walk) lives in the mode's frame around own_run, so that it outlasts it. Only the thread
// that calls own_run ends the run: readers hand every failure back as their job's outcome,
// which the scheduler gives the mode in order, and whatever the mode or the walk cannot go on
// from is thrown on this thread (FatalError, or std::bad_alloc) and caught in own_run. The
// interrupt handler, which cannot unwind, is the one exception: it writes the list's whole
// entries and ends the process as the signal would have (crclist/list_writer.cpp).
#pragma once

#include <functional>
#include <optional>

#include "crclist/list_writer.h"
#include "crclist/report.h"
#include "sched/readers.h"
#include "sched/scheduler.h"

namespace vordex {

struct Run {
  Report* report = nullptr;  // what the run's report counts, and the summary and status from it
  std::optional<ListWriter> list;
  // Before the readers: they are joined first, as they may still be reading the scheduler's
  // runs of files when a run ends early.
  std::optional<Scheduler> scheduler;
  Readers readers;
};

// Runs body (the mode) on this thread, then shows everything queued and finishes the list:
// status 0 (1 for a strict report that found anything amiss). When the run fails, shows
// everything queued before the failure, then the one fatal message, saves the list's whole
// entries: status 255. The summary, if asked for, comes last either way.
int own_run(Run& run, const std::function<void()>& body);

// Makes directory, if given, the one the run works in (-C); FatalError if it cannot be.
void work_in(const char* directory);

}  // namespace vordex
