#include "console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/capture.h"

namespace vordex {
namespace {

constexpr std::size_t BUF = CONSOLE_BUF_SIZE;

// Texts queued at the buffer's edge leave whole, in order, in writes that fit the buffer; a
// text longer than the buffer goes alone, after what was queued before it.
TEST(Console, WritesAtTheBuffersEdge) {
  const struct {
    std::vector<std::size_t> puts;
    std::vector<std::size_t> writes;
  } cases[] = {
      {{BUF - 1}, {BUF - 1}},
      {{BUF}, {BUF}},
      {{BUF + 1}, {BUF + 1}},
      {{BUF - 1, 1}, {BUF}},
      {{BUF - 1, 2}, {BUF - 1, 2}},
      {{BUF, 1}, {BUF, 1}},
      {{1, BUF - 1, 1}, {BUF, 1}},
      {{1, BUF}, {1, BUF}},
      {{1, BUF + 1}, {1, BUF + 1}},
      {{1, BUF + 1, 1}, {1, BUF + 1, 1}},
      {{BUF / 2, BUF / 2, BUF / 2}, {BUF, BUF / 2}},
  };
  for (const auto& c : cases) {
    std::string all;
    std::vector<std::string> writes;
    {
      test::CapturedWrites out(STDOUT_FILENO);
      for (std::size_t i = 0; i < c.puts.size(); ++i) {
        const std::string text(c.puts[i], static_cast<char>('a' + i));
        all += text;
        console_put(text);
      }
      console_flush();
      writes = out.writes();
    }
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const std::string& w : writes) {
      sizes.push_back(w.size());
      joined += w;
    }
    EXPECT_EQ(sizes, c.writes) << testing::PrintToString(c.puts);
    EXPECT_TRUE(joined == all) << testing::PrintToString(c.puts);
  }
}

// A status line is cut at its bound, and erased by as many blanks as it has.
TEST(Console, StatusLineAtItsBound) {
  for (const std::size_t size : {CONSOLE_STATUS_SIZE - 1, CONSOLE_STATUS_SIZE, CONSOLE_STATUS_SIZE + 1}) {
    const std::string line(size, 's');
    const std::size_t shown = std::min(size, CONSOLE_STATUS_SIZE);
    test::CapturedWrites err(STDERR_FILENO);
    console_status(line);
    console_status({});
    std::string blanks(shown + 2, ' ');
    blanks.front() = blanks.back() = '\r';
    EXPECT_EQ(err.writes(), (std::vector<std::string>{"\r", line.substr(0, shown), blanks})) << size;
  }
}

// The status line is drawn only when its text changes; where standard output is no terminal,
// its writes leave the status line alone instead of taking it down and putting it back.
TEST(Console, StatusLineDrawnOnlyWhenItChanges) {
  test::CapturedWrites err(STDERR_FILENO);
  std::vector<std::string> out;
  {
    test::CapturedWrites captured(STDOUT_FILENO);
    console_status("vordex: 1 files");
    console_status("vordex: 1 files");
    console_put("Checking a . OK\n");
    console_flush();
    console_status("vordex: 2 files");
    console_status({});
    console_status({});
    out = captured.writes();
  }
  EXPECT_EQ(out, std::vector<std::string>{"Checking a . OK\n"});
  EXPECT_EQ(err.writes(), (std::vector<std::string>{"\r", "vordex: 1 files", "\r               \r", "\r",
                                                    "vordex: 2 files", "\r               \r"}));
}

}  // namespace
}  // namespace vordex
