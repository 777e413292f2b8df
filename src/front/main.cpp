// vordex: records the CRC-32 of every file in a tree, and checks files against such a list.

#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "crclist/crclist.h"
#include "platform/os.h"

namespace {

constexpr const char* USAGE[] = {
    "Usage: VORDEX [-b input_dir] crc-file \n",
    "\n",
    "Using the -b option checks all files under the input_dir\n",
    "and appends their data to the crc-file.  Otherwise, the\n",
    "program checks the CRC data of all of the files in the\n",
    "crc-file and prints the results\n",
};

int run(int argc, char** argv) {
  if (argc == 2) {
    vordex::check_crc_file(argv[1]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "-b") == 0) {
    vordex::build_crc_file(argv[2], argv[3]);
    return 0;
  }
  for (const char* line : USAGE) vordex::console_put(line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing here writes through stdio's buffer; this keeps it that way for anything that might.
  std::setbuf(stdout, nullptr);
  int status = run(argc, argv);
  vordex::console_flush();
  if (vordex::console_failed()) {
    std::string line = std::string("vordex: can't write standard output: ") +
                       vordex::console_error_text() + "\n";
    vordex::os::write_standard_error(line.data(), line.size());
    status = 255;
  }
  return status;
}
