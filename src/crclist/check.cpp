// Check mode: recompute each listed file's checksum and compare it with the list's.

#include <cstring>

#include "console/console.h"
#include "console/fatal_error.h"
#include "crclist/crclist.h"
#include "crclist/list_format.h"
#include "crclist/report.h"

namespace vordex {
namespace {

// Only a regular file has a checksum to compare: a directory has no content of its own, and a
// device or FIFO might never end. Opening is already an act on some devices (a tape drive, a
// watchdog) and releases a writer waiting on a FIFO, so the kind is read before the open and
// confirmed on the open file, in case the entry was replaced in between.
os::File open_listed_file(const char* path, std::uint64_t& size) {
  const auto before = os::info_at(path);
  if (!before || before->kind != os::Kind::regular) return os::File();
  os::File file = os::open_for_reading(path);
  if (!file && os::out_of_descriptors())
    fatal_error("Can't open %s: %s\n", console_text(path).c_str(), os::last_error_text());
  const auto info = file ? os::info_of(file) : std::nullopt;
  if (!info || info->kind != os::Kind::regular) return os::File();
  size = info->size;
  return file;
}

void check_entry(const ListEntry& entry) {
  std::uint64_t size = 0;
  const os::File file = open_listed_file(entry.path.c_str(), size);
  if (!file) {
    report_line("Could not open file ", entry.path, "\n");
    return;
  }
  report_check(entry.path, entry.crc, file, size);
}

os::File open_list(const char* crc_file) {
  // "-" is standard input; a list really named so is still reachable as ./-
  if (std::strcmp(crc_file, "-") == 0) return os::duplicate_standard_input();
  return os::open_input(crc_file);
}

}  // namespace

void check_crc_file(const char* crc_file) {
  os::File file = open_list(crc_file);
  const auto info = file ? os::info_of(file) : std::nullopt;
  if (!info || info->kind == os::Kind::directory)
    fatal_error("Couldn't open the log file: %s\n", console_text(crc_file).c_str());
  ListReader reader = list_reader_for_file(std::move(file), crc_file);
  ListEntry entry;
  while (read_entry(reader, entry)) check_entry(entry);
}

}  // namespace vordex
