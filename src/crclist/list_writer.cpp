#include "crclist/list_writer.h"

#include "crclist/list_format.h"
#include "front/fatal_error.h"

namespace vordex {
namespace {

constexpr std::size_t LIST_WRITE_SIZE = 64 * 1024;

}  // namespace

ListWriter create_list(const char* name) {
  ListWriter list;
  list.file = os::create_truncated(name);
  if (list.file == os::NO_FILE) fatal_error("Can't open crc log file: %s\n", name);
  list.name = name;
  list.pending.reserve(LIST_WRITE_SIZE);
  return list;
}

void add_entry(ListWriter& list, std::uint32_t crc, std::string_view path) {
  append_entry(list.pending, crc, path);
  if (list.pending.size() >= LIST_WRITE_SIZE) flush_list(list);
}

void flush_list(ListWriter& list) {
  if (list.pending.empty()) return;
  if (!os::write_all(list.file, list.pending.data(), list.pending.size())) {
    os::truncate_to(list.file, list.committed);
    fatal_error("Can't write crc log file: %s\n", list.name.c_str());
  }
  list.committed += list.pending.size();
  list.pending.clear();
}

void finish_list(ListWriter& list) {
  flush_list(list);
  os::close_file(list.file);
  list.file = os::NO_FILE;
}

}  // namespace vordex
