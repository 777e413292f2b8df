// vordex: records the CRC-32 of every file in a tree, and checks files against such a list.

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/fatal_error.h"
#include "crclist/crclist.h"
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

void put_usage() {
  for (const char* line : USAGE) vordex::console_put(line);
}

int run(const std::vector<std::string>& args) {
  const std::size_t argc = args.size();
  if (argc == 2) {
    // Two names that no list needs: a list really named so is still reachable as ./--help.
    const std::string_view arg = args[1];
    if (arg == "--help") {
      put_usage();
      return 0;
    }
    if (arg == "--version") {
      vordex::console_put("vordex " VORDEX_VERSION "\n");
      return 0;
    }
    // Check mode has nothing to lose by ending at once when its reader has gone, as filters do.
    return vordex::check_crc_file(args[1].c_str());
  }
  if (argc == 4 && args[1] == "-b") {
    // A build must finish its list even when nobody reads its report any more.
    vordex::os::survive_broken_pipe();
    return vordex::build_crc_file(args[2].c_str(), args[3].c_str());
  }
  put_usage();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor must not become the list.
  vordex::os::hold_standard_descriptors();
  // Nothing here writes through stdio's buffer; this keeps it that way for anything that might.
  std::setbuf(stdout, nullptr);
  // Each mode's run ends itself and says how; what fails before one starts ends here.
  int status;
  try {
    status = run(vordex::os::arguments(argc, argv));
  } catch (const std::bad_alloc&) {
    vordex::show_fatal_message(vordex::OUT_OF_MEMORY);
    status = 255;
  }
  vordex::console_flush();
  if (vordex::console_failed()) {
    constexpr std::string_view HEAD = "vordex: can't write standard output: ";
    const char* reason = vordex::console_error_text();
    vordex::os::write_standard_error(HEAD.data(), HEAD.size());
    vordex::os::write_standard_error(reason, std::strlen(reason));
    vordex::os::write_standard_error("\n", 1);
    status = 255;
  }
  return status;
}
