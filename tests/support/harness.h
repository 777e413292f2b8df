// Helpers for tests that build a tree in a temporary directory and run the vordex binary.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace vordex::test {

// False where an address-space limit (RLIMIT_AS) would not test the program: the sanitizers
// reserve far more address space than any limit that would test ours, and a user-mode
// emulator keeps the guest's memory itself.
#if defined(VORDEX_SANITIZE) || defined(VORDEX_EMULATED)
inline constexpr bool ADDRESS_LIMITS_WORK = false;
#else
inline constexpr bool ADDRESS_LIMITS_WORK = true;
#endif

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;
  int status;  // exit status, or 128 + the signal that ended it
};

// A resource limit set on the run (setrlimit), such as {RLIMIT_NOFILE, 16}. With a file size
// limit the run ignores SIGXFSZ, so that a write past it fails as on a full disk.
using Limit = std::pair<int, rlim_t>;

struct RunOptions {
  std::string cwd = {};          // where it runs; empty: the test's own directory
  std::string stdout_path = {};  // send standard output to this file instead of capturing it
  bool as_nobody = false;        // drop root's rights first, so that permissions count
  std::vector<Limit> limits = {};
  std::vector<int> closed = {};           // standard descriptors the run starts without
  bool stdout_reader_gone = false;        // standard output is a pipe nobody reads any more
  std::string stdin_bytes = {};           // what standard input holds (else it is /dev/null)
  std::string threads = {};               // VORDEX_THREADS for the run; empty: not set
  bool one_cpu = false;                   // pinned to one processor, as on a machine of one core
  std::vector<std::string> command = {};  // another program (and its first words) to run instead
  unsigned timeout_seconds = 0;           // ended by SIGALRM once this long has passed; 0: never
};

RunResult run_vordex(const std::vector<std::string>& args, const RunOptions& options = {});

// A run whose standard output is a one-page pipe with only `room` bytes free, read only when
// the test says: vordex stops at its first write that does not fit, and the test can change
// the tree or send a signal while it waits there.
struct HeldRun {
  int pid;
  int out;             // the pipe's reading end
  std::size_t filler;  // bytes the test put in first
};
HeldRun start_held(const std::vector<std::string>& args, const std::string& cwd, std::size_t room,
                   const std::vector<Limit>& limits = {}, const std::string& threads = {});
// A run whose standard output goes nowhere, for a test that ends it (a signal) and waits for
// it itself (waitpid).
// `command`, if given, is run instead, as RunOptions::command.
int start_unheld(const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& command = {});

// A run whose standard input and output are pipes the test holds: it writes the list as it
// likes and reads what the run shows as it comes.
struct StreamedRun {
  int pid;
  int in;   // the run's standard input, to write to; closed by finish()
  int out;  // its standard output, to read from
};
StreamedRun start_streamed(const std::vector<std::string>& args, const std::string& cwd);
// A run whose standard error is a terminal of `columns` columns (a pseudo-terminal the test
// holds), its standard output going nowhere: the test writes the lines to its standard input
// one every `pause_ms`, and gets all the terminal was shown once the run has ended.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& cwd, unsigned columns,
                            const std::vector<std::string>& lines, int pause_ms);
// Reads the run's standard output until what it has shown ends with `text` or `seconds` have
// passed, and returns all it has shown so far.
std::string read_until(StreamedRun& run, const std::string& text, int seconds);
// Closes standard input, reads the rest of standard output and waits for the run to end.
RunResult finish(StreamedRun& run);

// Waits until the run is stopped at a write to its standard output.
void wait_until_held(const HeldRun& run);
// Reads the rest of standard output and waits for the run to end.
RunResult finish(HeldRun& run);

// The names in a directory in the order the system lists them, without "." and "..".
std::vector<std::string> listing_order(const std::string& dir);
bool running_as_root();

}  // namespace vordex::test
