// The command line: what it asks for, and the run that does it.

#include "front/cli.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/fatal_error.h"
#include "platform/os.h"

#ifndef VORDEX_VERSION
#define VORDEX_VERSION "unknown"
#endif

namespace {

constexpr const char* USAGE[] = {
    "Usage: VORDEX [-b input_dir] crc-file \n",
    "\n",
    "Using the -b option checks all files under the input_dir\n",
    "and appends their data to the crc-file.  Otherwise, the\n",
    "program checks the CRC data of all of the files in the\n",
    "crc-file and prints the results\n",
};

// The options, after the usage text that --help shows.
constexpr const char* OPTIONS[] = {
    "\n",
    "Options, before the mode's arguments (-- ends them):\n",
    "  -q, --quiet   only what needs a look: no progress, no OK, Searching or Scanning lines\n",
    "  --summary     the counts on standard error at the end\n",
    "  --strict      status 1 unless every file checked OK, or everything met was listed\n",
    "  -C DIR, --directory=DIR\n",
    "                open the crc-file first, then work in DIR\n",
    "  --update      build: keep the list and add only the files it does not name yet\n",
    "  --new=DIR     check: then report each file below DIR that the list does not name\n",
    "  --progress    a status line on standard error, when that is a terminal\n",
    "See the manual, vordex(1), for more.\n",
};

void put_usage() {
  for (const char* line : USAGE) vordex::console_put(line);
}

// The options in front of the mode's arguments; false for one that is not known.
bool read_options(const std::vector<std::string>& args, std::size_t& next, vordex::RunOptions& options) {
  for (; next < args.size(); ++next) {
    const std::string_view arg = args[next];
    if (arg == "--") {
      ++next;
      return true;
    }
    if (arg == "-q" || arg == "--quiet") {
      options.report.quiet = true;
    } else if (arg == "--summary") {
      options.report.summary = true;
    } else if (arg == "--strict") {
      options.report.strict = true;
    } else if (arg.rfind("--new=", 0) == 0 && arg.size() > 6) {
      options.new_files = args[next].c_str() + 6;
    } else if (arg == "--progress") {
      // Only for a person watching: nothing when standard error goes elsewhere.
      options.report.progress = vordex::os::standard_error_is_terminal();
    } else if (arg == "--update") {
      options.update = true;
    } else if (arg == "-C" && next + 1 < args.size()) {
      options.directory = args[++next].c_str();
    } else if (arg.rfind("--directory=", 0) == 0 && arg.size() > 12) {
      options.directory = args[next].c_str() + 12;
    } else if (arg == "-b" || arg == "-" || arg.empty() || arg.front() != '-') {
      return true;  // the mode's arguments start here
    } else {
      return false;
    }
  }
  return true;
}

// A build must finish its list even when nobody reads its report any more; a check has
// nothing to lose by ending at once when its reader has gone, as filters do.
int run_build(const std::string& input_dir, const std::string& crc_file, const vordex::RunOptions& options) {
  vordex::os::survive_broken_pipe();
  return vordex::build_crc_file(input_dir.c_str(), crc_file.c_str(), options);
}

}  // namespace

namespace vordex {

Command read_command(const std::vector<std::string>& args) {
  Command c;
  const std::size_t argc = args.size();
  if (argc == 2) {
    // Two names that no list needs: a list really named so is still reachable as ./--help.
    const std::string_view arg = args[1];
    // "/?" is how Windows asks for help.
    if (arg == "--help" || (os::SEPARATOR == '\\' && arg == "/?")) {
      c.mode = Command::Mode::help;
    } else if (arg == "--version") {
      c.mode = Command::Mode::version;
    } else {
      c.mode = Command::Mode::check;
      c.list = args[1];
    }
    return c;
  }
  // The two forms of old, exactly as they always were, whatever their names look like.
  if (argc == 4 && args[1] == "-b") {
    c.mode = Command::Mode::build;
    c.input_dir = args[2];
    c.list = args[3];
    return c;
  }
  // Anything else is options in front of one of the two modes; at least one, or a "--".
  std::size_t next = 1;
  if (argc > 2 && read_options(args, next, c.options) && next > 1) {
    const std::size_t rest = argc - next;
    // Each mode's own options only with it.
    if (rest == 1 && !c.options.update) {
      c.mode = Command::Mode::check;
      c.list = args[next];
    } else if (rest == 3 && args[next] == "-b" && c.options.new_files == nullptr) {
      c.mode = Command::Mode::build;
      c.input_dir = args[next + 1];
      c.list = args[next + 2];
    }
  }
  return c;
}

namespace {

int run(const std::vector<std::string>& args, const RemoteReaders* remote) {
  Command c = read_command(args);
  c.options.remote = remote;
  switch (c.mode) {
    case Command::Mode::help:
      put_usage();
      for (const char* line : OPTIONS) console_put(line);
      return 0;
    case Command::Mode::version:
      console_put("vordex " VORDEX_VERSION "\n");
      return 0;
    case Command::Mode::check:
      return check_crc_file(c.list.c_str(), c.options);
    case Command::Mode::build:
      return run_build(c.input_dir, c.list, c.options);
    case Command::Mode::usage:
      break;
  }
  put_usage();
  return 1;
}

}  // namespace


int vordex_main(int argc, char** argv, const RemoteReaders* remote) {
  // Before anything is opened: a closed standard descriptor must not become the list.
  os::hold_standard_descriptors();
  os::raise_open_file_limit();
  // Nothing here writes through stdio's buffer; this keeps it that way for anything that might.
  std::setbuf(stdout, nullptr);
  // Each mode's run ends itself and says how; what fails before one starts ends here.
  int status;
  try {
    status = run(os::arguments(argc, argv), remote);
  } catch (const std::bad_alloc&) {
    show_fatal_message(OUT_OF_MEMORY);
    status = 255;
  }
  console_flush();
  if (console_failed()) {
    constexpr std::string_view HEAD = "vordex: can't write standard output: ";
    const char* reason = console_error_text();
    os::write_standard_error(HEAD.data(), HEAD.size());
    os::write_standard_error(reason, std::strlen(reason));
    os::write_standard_error("\n", 1);
    status = 255;
  }
  return status;
}

}  // namespace vordex
