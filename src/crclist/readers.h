// How many threads read files, chosen once per run from the storage the files are on.
#pragma once

#include "platform/os.h"
#include "scan/file_pool.h"

namespace vordex {

// Chooses how many threads read files on the device of `where` (one on a rotating disk, one
// per core elsewhere; VORDEX_THREADS=N in the environment overrides it), sets how large files
// are read, and starts the reader pool; null when one reader is all there is, and files are
// read on the calling thread. `jobs_hold_directories`: each waiting file keeps a descriptor.
FilePool* start_readers_for(const os::Info& where, bool jobs_hold_directories);

}  // namespace vordex
