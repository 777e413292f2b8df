// The command line: what it asks for, and the run that does it.
#pragma once

#include <string>
#include <vector>

#include "crclist/crclist.h"
#include "sched/readers.h"

namespace vordex {

// What a command line asks for: read the same way by the program and by its helpers (the
// other ranks of an MPI job), which must know the crc-file and the directory it works in.
struct Command {
  enum class Mode { usage, help, version, check, build };
  Mode mode = Mode::usage;
  std::string list;       // the crc-file, as given
  std::string input_dir;  // build's
  RunOptions options;     // its names point into the arguments, which must outlive it
  std::string error;      // for the usage: what it did not understand, if it can say
};
Command read_command(const std::vector<std::string>& args);

// The whole program: does what the command line asks, with the files read by `remote` if not
// null; its exit status.
int vordex_main(int argc, char** argv, Offload* remote);

}  // namespace vordex
