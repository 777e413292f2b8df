// The two modes: checking files against a crc-file, and building one from a directory tree.
#pragma once

namespace vordex {

// Checks every file the crc-file lists and reports each on standard output. Ends the process
// through fatal_error when the crc-file itself cannot be opened or read.
void check_crc_file(const char* crc_file);

// Writes a new crc-file listing every file below input_dir, depth first, reporting each
// directory and file on standard output. Ends the process through fatal_error when the
// crc-file cannot be created or written, or an entry's status cannot be read.
void build_crc_file(const char* input_dir, const char* crc_file);

}  // namespace vordex
