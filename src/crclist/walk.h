// The tree walk as check mode uses it, to find what its list does not name.
#pragma once

#include <optional>
#include <string>

#include "crclist/listed_paths.h"
#include "crclist/report.h"
#include "platform/os.h"
#include "sched/scheduler.h"

namespace vordex {

// Walks dir as a build walks it and shows, after everything queued on scheduler, "New file
// PATH" for every file that `known` does not name, counting each;
// the crc-file itself (`list`) is not new. Nothing is read. FatalError when dir cannot be
// opened, or the walk cannot go on.
void report_new_files(Scheduler& scheduler, Report& report, const char* dir,
                      ListedPaths known, const std::optional<os::Info>& list);

}  // namespace vordex
