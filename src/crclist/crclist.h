// The two modes: checking files against a crc-file, and building one from a directory tree.
// Each owns its run and returns its exit status: 0 when it ran to its end, whatever it found
// (with options.strict: 1 when it found anything amiss), and 255 after a fatal error, whose
// message it has shown.
#pragma once

#include "crclist/report.h"
#include "crclist/walk_rules.h"
#include "sched/readers.h"

namespace vordex {

// What the command line asks of a run besides its mode's arguments.
struct RunOptions {
  ReportOptions report;
  const char* directory = nullptr;  // -C: where the run works once the crc-file is open
  bool update = false;              // build: keep the list, add only files it does not name yet
  bool prune = false;               // update: leave out the entries whose files are gone
  const char* new_files = nullptr;  // check: a tree whose files the list does not name are reported
  Offload* remote = nullptr;        // who reads the files, when not this process
  unsigned readers = 0;             // -j: readers here, in VORDEX_THREADS' place; 0: not chosen
  WalkRules walk;                   // which entries a build, an update and --new take
  bool ignore_missing = false;      // check: a listed file with nothing there is no problem
  bool sfv = false;                 // the list is in the SFV format
  // vordex-mpi: seconds a reply from another rank may be awaited before that rank is lost; 0:
  // for ever.
  unsigned rank_timeout = 600;
};

// Checks every file the crc-file lists and reports each on standard output. Fails when the
// crc-file itself cannot be opened or read.
int check_crc_file(const char* crc_file, const RunOptions& options = {});

// Writes a new crc-file listing every file below input_dir, depth first, reporting each
// directory and file on standard output. Fails when the crc-file cannot be created or
// written, or an entry's status cannot be read; the list then keeps every entry completed.
int build_crc_file(const char* input_dir, const char* crc_file, const RunOptions& options = {});

}  // namespace vordex
