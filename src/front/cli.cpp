// The command line: what it asks for, and the run that does it.

#include "front/cli.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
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
    "  vordex -b input_dir crc-file   list every file below input_dir\n",
    "  vordex crc-file                check every file the list names\n",
    "  vordex -                       check a list read from standard input\n",
    "\n",
    "Options, before the mode's arguments (-- ends them; short ones bundle, as -qC DIR):\n",
    "  -q, --quiet   only what needs a look: no progress, no OK, Searching or Scanning lines\n",
    "  --summary     the counts on standard error at the end\n",
    "  --strict      status 1 unless every file checked OK, or everything met was listed\n",
    "  -C DIR, --directory=DIR\n",
    "                open the crc-file first, then work in DIR\n",
    "  --update      build: keep the list and add only the files it does not name yet\n",
    "  --prune       update: also drop the entries whose files are gone\n",
    "  --new=DIR     check: then report each file below DIR that the list does not name\n",
    "  --progress    a status line on standard error, when that is a terminal\n",
    "  --hidden      build, --new: take names that begin with a dot like any other\n",
    "  --no-follow   build, --new: skip symbolic links instead of what they lead to\n",
    "  --exclude=GLOB\n",
    "                build, --new: leave out what matches (a name, or a path with /)\n",
    "  --ignore-missing\n",
    "                check: a listed file that is not there is no problem\n",
    "  --sfv         the list is an SFV file (path CRC lines, ; comments)\n",
    "  -j N, --jobs=N\n",
    "                read with N threads, as VORDEX_THREADS=N does\n",
    "See the manual, vordex(1), for more.\n",
};

void put_usage() {
  for (const char* line : USAGE) vordex::console_put(line);
}

// A message of these parts, joined.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

// An option's value: the rest of its own argument if it has one there, else the next
// argument; null if there is neither, or it is empty.
const char* value_of(const std::vector<std::string>& args, std::size_t& next, std::size_t at) {
  const std::string& arg = args[next];
  if (at < arg.size()) return arg.c_str() + at;
  if (at == arg.size() && arg[at - 1] != '=' && next + 1 < args.size() && !args[next + 1].empty())
    return args[++next].c_str();
  return nullptr;
}

// A count of seconds: decimal digits only, 0 included, at most a year; false for anything else.
bool seconds_in(const char* text, unsigned& seconds) {
  constexpr unsigned long YEAR = 366UL * 24 * 3600;
  if (text == nullptr || *text == '\0') return false;
  unsigned long n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) n = std::min(n * 10 + static_cast<unsigned long>(*text - '0'), YEAR + 1);
  if (*text != '\0' || n > YEAR) return false;
  seconds = static_cast<unsigned>(n);
  return true;
}

// Reads the options in front of the mode's arguments, leaving `next` at the first of those;
// what was not understood, or "". `bundled_b`: the mode's "-b" ended a bundle (-qb).
std::string read_options(const std::vector<std::string>& args, std::size_t& next, vordex::RunOptions& options,
                         bool& bundled_b) {
  vordex::ReportOptions& report = options.report;
  for (; next < args.size(); ++next) {
    const std::string_view arg = args[next];
    if (arg == "--") {
      ++next;
      return "";
    }
    if (arg == "-b" || arg == "-" || arg.empty() || arg.front() != '-') return "";  // the mode's arguments
    if (arg.rfind("--", 0) == 0) {
      const std::size_t equals = arg.find('=');
      const std::string name(arg.substr(0, equals));
      bool* flag = name == "--quiet"            ? &report.quiet
                   : name == "--summary"        ? &report.summary
                   : name == "--strict"         ? &report.strict
                   : name == "--update"         ? &options.update
                   : name == "--progress"       ? &report.progress
                   : name == "--hidden"         ? &options.walk.hidden
                   : name == "--no-follow"      ? &options.walk.no_follow
                   : name == "--ignore-missing" ? &options.ignore_missing
                   : name == "--prune"          ? &options.prune
                   : name == "--sfv"            ? &options.sfv
                                                : nullptr;
      if (flag != nullptr) {
        if (equals != std::string_view::npos) return joined({"option '", name, "' takes no value"});
        *flag = true;
        continue;
      }
      if (name == "--exclude") {
        const char* pattern = value_of(args, next, equals == std::string_view::npos ? arg.size() : equals + 1);
        if (pattern == nullptr) return "option '--exclude' needs a pattern";
        options.walk.excludes.emplace_back(pattern);
        // Windows' separator in a pattern is the walk's: no escape there, as in its paths.
        if constexpr (vordex::os::SEPARATOR != '/')
          std::replace(options.walk.excludes.back().begin(), options.walk.excludes.back().end(), vordex::os::SEPARATOR,
                       '/');
        continue;
      }
      if (name == "--rank-timeout") {
        const char* value = value_of(args, next, equals == std::string_view::npos ? arg.size() : equals + 1);
        if (!seconds_in(value, options.rank_timeout)) return "option '--rank-timeout' needs a number of seconds";
        continue;
      }
      if (name == "--jobs") {
        const char* value = value_of(args, next, equals == std::string_view::npos ? arg.size() : equals + 1);
        options.readers = vordex::readers_in(value);
        if (options.readers == 0) return "option '--jobs' needs a number of threads from 1 up";
        continue;
      }
      const char** value = name == "--directory" ? &options.directory : name == "--new" ? &options.new_files : nullptr;
      if (value == nullptr) return joined({"unknown option '", name, "'"});
      *value = value_of(args, next, equals == std::string_view::npos ? arg.size() : equals + 1);
      if (*value == nullptr) return joined({"option '", name, "' needs a directory"});
      continue;
    }
    for (std::size_t i = 1; i < arg.size(); ++i) {
      if (arg[i] == 'q') {
        report.quiet = true;
      } else if (arg[i] == 'C') {
        options.directory = value_of(args, next, i + 1);
        if (options.directory == nullptr) return "option '-C' needs a directory";
        break;
      } else if (arg[i] == 'j') {
        options.readers = vordex::readers_in(value_of(args, next, i + 1));
        if (options.readers == 0) return "option '-j' needs a number of threads from 1 up";
        break;
      } else if (arg[i] == 'b' && i + 1 == arg.size()) {
        bundled_b = true;
        return "";
      } else {
        // A "-b" inside a bundle is no option of it: the bundle is named whole.
        const char letter[] = {'-', arg[i], '\0'};
        return joined({"unknown option '", arg[i] == 'b' ? arg : std::string_view(letter), "'"});
      }
    }
  }
  return "";
}

// Whether the options set rules for a walk of a tree.
bool walks_with_rules(const vordex::RunOptions& options) {
  return options.walk.hidden || options.walk.no_follow || !options.walk.excludes.empty();
}

// The first argument from `from` on that looks like an option, or "".
std::string option_among(const std::vector<std::string>& args, std::size_t from) {
  for (; from < args.size(); ++from)
    if (args[from].size() > 1 && args[from].front() == '-' && args[from] != "-b") return args[from];
  return "";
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
  bool bundled_b = false;
  if (argc > 2) c.error = read_options(args, next, c.options, bundled_b);
  if (!c.error.empty() || argc <= 2) return c;
  const std::size_t rest = argc - next;
  const bool build = rest == 3 && (bundled_b || args[next] == "-b");
  if (next == 1 && !bundled_b) {
    // The arguments of no form, and no option in front: options after them are named.
    const std::string late = option_among(args, 1);
    if (!late.empty())
      c.error = joined({"option '", late, "' after the mode's arguments: options go in front of them"});
  } else if (rest == 1 && !bundled_b) {
    c.mode = Command::Mode::check;
    c.list = args[next];
    if (c.options.update)
      c.error = "--update is for a build (-b input_dir crc-file)";
    else if (c.options.prune)
      c.error = "--prune is for an update (--update -b input_dir crc-file)";
    else if (c.options.new_files == nullptr && walks_with_rules(c.options))
      c.error = "--hidden, --no-follow and --exclude are for a build, or a check with --new";
  } else if (build) {
    c.mode = Command::Mode::build;
    c.input_dir = args[next + 1];
    c.list = args[next + 2];
    if (c.options.new_files != nullptr)
      c.error = "--new is for a check (crc-file alone)";
    else if (c.options.ignore_missing)
      c.error = "--ignore-missing is for a check (crc-file alone)";
    else if (c.options.prune && !c.options.update)
      c.error = "--prune is for an update (--update -b input_dir crc-file)";
  } else if (rest == 0) {
    c.error = "no crc-file after the options";
  } else if (bundled_b || args[next] == "-b") {
    c.error = "-b takes an input_dir and a crc-file";
  } else {
    const std::string late = option_among(args, next + 1);
    c.error = !late.empty() ? joined({"option '", late, "' after the mode's arguments: options go in front of them"})
                            : joined({"one crc-file, or -b input_dir crc-file, after the options; '", args[next + 1],
                                      "' is one too many"});
  }
  // Each mode's own options only with it.
  if (!c.error.empty()) c.mode = Command::Mode::usage;
  return c;
}

namespace {

int run(const std::vector<std::string>& args, Offload* remote) {
  Command c = read_command(args);
  c.options.remote = remote;
  // The status line is for a person watching: nothing when standard error goes elsewhere.
  // Under mpirun it always does, which rank 0 says, or --progress would seem not to work.
  if (c.options.report.progress && !os::standard_error_is_terminal()) {
    c.options.report.progress = false;
    if (remote != nullptr && (c.mode == Command::Mode::check || c.mode == Command::Mode::build)) {
      constexpr std::string_view NOTE =
          "vordex: --progress draws only on a terminal, and under mpirun rank 0's standard error is a pipe\n";
      os::write_standard_error(NOTE.data(), NOTE.size());
    }
  }
  if (c.options.readers != 0) choose_readers(c.options.readers);
  // Windows' hidden entries too: --hidden takes what a system hides, not only dot names.
  if (c.options.walk.hidden) os::list_hidden_entries(true);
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
  // What was not understood, named first, on standard error: the usage text follows as ever.
  if (!c.error.empty()) {
    const std::string line = joined({"vordex: ", c.error, "\n"});
    os::write_standard_error(line.data(), line.size());
  }
  put_usage();
  return 1;
}

// A reserve given back to the allocator the first time memory runs out, so that what follows
// (the exception, the fatal message, saving the list) finds some.
std::atomic<void*> memory_reserve{nullptr};
constexpr std::size_t MEMORY_RESERVE_SIZE = std::size_t{16} * 1024;

void give_back_reserve() {
  if (void* reserve = memory_reserve.exchange(nullptr)) {
    std::free(reserve);
    return;  // and the allocation is tried again
  }
  std::set_new_handler(nullptr);  // the next try throws std::bad_alloc
}

bool hold_memory_reserve() {
  void* reserve = std::malloc(MEMORY_RESERVE_SIZE);
  if (reserve == nullptr) return false;
  memory_reserve.store(reserve);
  std::set_new_handler(give_back_reserve);
  return true;
}

}  // namespace

int vordex_main(int argc, char** argv, Offload* remote) {
  // Before anything is opened: a closed standard descriptor must not become the list.
  os::hold_standard_descriptors();
  // Memory for the first failure to get memory: without it, the exception that says so could
  // not be made either, and the run would abort instead of ending with its message.
  if (!hold_memory_reserve()) {
    show_fatal_message(OUT_OF_MEMORY);
    return 255;
  }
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
