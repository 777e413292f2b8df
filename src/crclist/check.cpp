// Check mode: recompute each listed file's checksum and compare it with the list's.

#include "console/fatal_error.h"
#include "crclist/crclist.h"
#include "crclist/list_format.h"
#include "crclist/report.h"

namespace vordex {
namespace {

void check_entry(const ListEntry& entry) {
  const os::File file = os::open_for_reading(entry.path.c_str());
  const auto info = file ? os::info_of(file) : std::nullopt;
  // Only a regular file has a checksum to compare: a directory has no content of its own, and a
  // device or FIFO might never end.
  if (!info || info->kind != os::Kind::regular) {
    report_line("Could not open file ", entry.path, "\n");
    return;
  }
  report_check(entry.path, entry.crc, file, info->size);
}

}  // namespace

void check_crc_file(const char* crc_file) {
  os::File file = os::open_input(crc_file);
  const auto info = file ? os::info_of(file) : std::nullopt;
  if (!info || info->kind == os::Kind::directory)
    fatal_error("Couldn't open the log file: %s\n", crc_file);
  ListReader reader = list_reader_for_file(std::move(file), crc_file);
  ListEntry entry;
  while (read_entry(reader, entry)) check_entry(entry);
}

}  // namespace vordex
