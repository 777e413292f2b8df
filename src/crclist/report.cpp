#include "crclist/report.h"

#include "console/console.h"
#include "crclist/list_format.h"
#include "scan/file_crc.h"

namespace vordex {
namespace {

constexpr std::string_view READ_ERROR = "Error:  Could not read file\n";

// Shows the marks as the scanner reports them, on the line already begun.
class ConsoleMarks final : public Progress {
 public:
  void add_marks(std::uint64_t count) override {
    static constexpr std::string_view DOTS =
        "................................................................";
    for (; count > DOTS.size(); count -= DOTS.size()) console_put(DOTS);
    console_put(DOTS.substr(0, count));
  }
  void before_wait() override { console_flush(); }
};

// The line up to its verdict: head, path, blank, the marks, blank.
std::optional<std::uint32_t> checksum_line(std::string_view head, std::string_view path,
                                           const os::File& file, std::uint64_t size) {
  console_put(head);
  console_put_path(path);
  console_put(" ");
  ConsoleMarks marks;
  const auto crc = file_crc(file, size, marks);
  console_put(" ");
  return crc;
}

}  // namespace

void report_line(std::string_view head, std::string_view path, std::string_view tail) {
  console_put(head);
  console_put_path(path);
  console_put(tail);
  console_flush();
}

std::optional<std::uint32_t> report_scan(std::string_view path, const os::File& file,
                                         std::uint64_t size) {
  const auto crc = checksum_line("Scanning ", path, file, size);
  console_put(crc ? "\n" : READ_ERROR);
  console_flush();
  return crc;
}

void report_check(std::string_view path, std::uint32_t expected, const os::File& file,
                  std::uint64_t size) {
  const auto crc = checksum_line("Checking ", path, file, size);
  if (!crc) {
    console_put(READ_ERROR);
  } else if (*crc == expected) {
    console_put("OK\n");
  } else {
    char text[] = "Error:  Expected ........, got ........\n";
    format_hex8(expected, text + 17);
    format_hex8(*crc, text + 31);
    console_put(text);
  }
  console_flush();
}

}  // namespace vordex
