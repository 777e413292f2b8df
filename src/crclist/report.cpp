#include "crclist/report.h"

#include <string_view>

#include "console/console.h"
#include "crclist/list_format.h"

namespace vordex {
namespace {

constexpr std::string_view READ_ERROR = "Error:  Could not read file\n";

}  // namespace

void end_scan_line(const FileJob& job) {
  console_put(job.outcome == FileJob::Outcome::checksummed ? "\n" : READ_ERROR);
}

void end_check_line(const FileJob& job, std::uint32_t expected) {
  if (job.outcome != FileJob::Outcome::checksummed) {
    console_put(READ_ERROR);
  } else if (job.crc == expected) {
    console_put("OK\n");
  } else {
    char text[] = "Error:  Expected ........, got ........\n";
    format_hex8(expected, text + 17);
    format_hex8(job.crc, text + 31);
    console_put(text);
  }
}

}  // namespace vordex
