// Check mode: recompute each listed file's checksum and compare it with the list's.

#include "crc/crc32.h"
#include "crclist/crclist.h"
#include "crclist/list_format.h"
#include "front/console.h"
#include "front/fatal_error.h"

namespace vordex {
namespace {

void check_entry(const ListEntry& entry) {
  const os::File file = os::open_for_reading(os::CURRENT_DIR, entry.path.c_str());
  const auto info = file == os::NO_FILE ? std::nullopt : os::info_of(file);
  // Only a regular file has a checksum to compare: a directory has no content of its own, and a
  // device or FIFO might never end.
  if (!info || info->kind != os::Kind::regular) {
    os::close_file(file);
    console_put("Could not open file ");
    console_put(entry.path);
    console_put("\n");
    console_flush();
    return;
  }
  console_put("Checking ");
  console_put(entry.path);
  console_put(" ");
  const auto crc = file_crc(file, info->size);
  os::close_file(file);
  if (!crc) {
    console_put("Error:  Could not read file\n");
  } else if (*crc == entry.crc) {
    console_put("OK\n");
  } else {
    console_put("Error:  Expected ");
    console_put_hex8(entry.crc);
    console_put(", got ");
    console_put_hex8(*crc);
    console_put("\n");
  }
  console_flush();
}

}  // namespace

void check_crc_file(const char* crc_file) {
  const os::File file = os::open_stream(crc_file);
  const auto info = file == os::NO_FILE ? std::nullopt : os::info_of(file);
  if (!info || info->kind == os::Kind::directory)
    fatal_error("Couldn't open the log file: %s\n", crc_file);
  ListReader reader = list_reader_for_file(file, crc_file);
  ListEntry entry;
  while (read_entry(reader, entry)) check_entry(entry);
}

}  // namespace vordex
