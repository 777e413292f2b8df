// The tree walk as check mode uses it, to find what its list does not name.
#pragma once

#include <optional>
#include <string>

#include "crclist/listed_paths.h"
#include "crclist/report.h"
#include "crclist/walk_rules.h"
#include "platform/os.h"
#include "sched/scheduler.h"

namespace vordex {

// The top of a check's search for new files, opened before the list is read, so that a name
// mistyped ends the run at once. FatalError when it cannot be opened.
struct NewFilesTop {
  std::string path;  // as the walk forms its entries from it
  os::File dir;
  os::Info info;
};
NewFilesTop open_new_files_top(const char* dir);

// Walks top as a build walks it and shows, after everything queued on scheduler, "New file
// PATH" for every file that `known` does not name, counting each; the crc-file itself
// (`list`) is not new; `rules` say which entries the walk takes; `listers`, if any, read its
// directories. Nothing is read. FatalError when the walk cannot go on.
void report_new_files(Scheduler& scheduler, Listers* listers, Report& report, NewFilesTop top, ListedPaths known,
                      const std::optional<os::Info>& list, const WalkRules& rules);

}  // namespace vordex
