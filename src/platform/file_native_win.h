// What a Windows file carries besides its HANDLE. Win32 opens by whole paths only, so a
// directory keeps the path it was opened by; a file opened for overlapped reads, which may
// run side by side, has no position of the system's and keeps its own.
#pragma once

#include <cstdint>
#include <string>

namespace vordex::os {

struct FileNative {
  std::wstring path;
  bool overlapped = false;
  std::uint64_t position = 0;
};

}  // namespace vordex::os
