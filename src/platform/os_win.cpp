// Windows. Every path goes to the system as UTF-16 in its long form (\\?\C:\... or
// \\?\UNC\server\share\...), which no MAX_PATH limits and which names files literally: "CON"
// or "a." there are names like any other, never devices or trimmed. Win32 has no opening of
// a name relative to a directory handle, so a directory keeps the path it was opened by.

// clang-format off
#include <windows.h>
#include <shellapi.h>  // after windows.h, which it needs
// clang-format on

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os.h"
#include "platform/wtf8.h"

namespace vordex::os {
namespace {

// A HANDLE is a pointer that File keeps as an integer, so that os.h needs no <windows.h>.
HANDLE native(const File& file) {
  return reinterpret_cast<HANDLE>(file.handle());  // NOLINT(performance-no-int-to-ptr)
}
File::Handle handle_of(HANDLE h) { return h == nullptr ? File::NO_HANDLE : reinterpret_cast<File::Handle>(h); }

std::wstring wide(std::u16string_view text) { return {text.begin(), text.end()}; }
std::string narrow(std::wstring_view text) {
  return wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Bytes from a list or the command line. Bytes that are no UTF-8 come from a list made on DOS,
// in the code page its console used.
std::wstring widen(std::string_view bytes) {
  if (auto text = utf16_from_wtf8(bytes)) return wide(*text);
  const int size = static_cast<int>(bytes.size());
  std::wstring out(bytes.size(), L'\0');
  const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, out.data(), size);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// What the system says the full path of `path` is (a drive alone: its current directory);
// empty if it cannot say.
std::wstring system_full_path(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  size = size == 0 ? 0 : GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(size < full.size() ? size : full.size());
  return full;
}

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// True if Win32 takes a last component of this name for a device: CON, PRN, AUX, NUL, COM1 to
// COM9, LPT1 to LPT9, CONIN$ or CONOUT$, in any case, with any extension and trailing blanks.
bool is_device_name(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  std::wstring up(base.size(), L'\0');
  std::transform(base.begin(), base.end(), up.begin(), upper);
  if (up == L"CON" || up == L"PRN" || up == L"AUX" || up == L"NUL" || up == L"CONIN$" || up == L"CONOUT$") return true;
  return up.size() == 4 && (up.rfind(L"COM", 0) == 0 || up.rfind(L"LPT", 0) == 0) && up[3] >= L'1' && up[3] <= L'9';
}

// Appends the components of rest to root (a drive's root, "C:\", or a share's, "\\s\h\"), as
// they stand: "." is skipped and ".." goes up, but never past root, and nothing else is
// changed. Win32's own full path would strip a component's trailing blanks and dots, and a
// name that ends in one, as another system may make it, could then not be reached.
std::wstring join_components(std::wstring root, std::wstring_view rest) {
  const std::size_t root_size = root.size();
  while (!rest.empty()) {
    const std::size_t cut = rest.find(L'\\');
    const std::wstring_view part = rest.substr(0, cut);
    rest.remove_prefix(cut == std::wstring_view::npos ? rest.size() : cut + 1);
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (root.size() > root_size) root.resize(root.find_last_of(L'\\', root.size() - 2) + 1);
      continue;
    }
    root.append(part);
    root += L'\\';
  }
  if (root.size() > root_size) root.pop_back();
  return root;
}

// The long form of path, or empty (and the last error set) if it names a device: "CON",
// "COM1", "\\.\pipe\x" and "\\?\COM1" are never opened, nor is anything asked of them, since
// opening one acts on it or never ends. A path already in the long form is taken as it is
// only for a drive ("\\?\C:\...") or a share ("\\?\UNC\...").
std::wstring long_path(std::string_view path) {
  std::wstring given = widen(path);
  if (given.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  const auto refuse = [] {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::wstring();
  };
  if (given.rfind(L"\\\\?\\", 0) == 0) {
    const std::wstring_view rest = std::wstring_view(given).substr(4);
    const bool drive = rest.size() >= 3 && is_drive_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
    const bool share = rest.size() >= 4 && upper(rest[0]) == L'U' && upper(rest[1]) == L'N' && upper(rest[2]) == L'C' &&
                       rest[3] == L'\\';
    // A share's server of "." or "?" is the device namespace again.
    const std::wstring_view server = share ? rest.substr(4, rest.find(L'\\', 4) - 4) : std::wstring_view();
    return drive || (share && server != L"." && server != L"?" && !server.empty()) ? given : refuse();
  }
  std::replace(given.begin(), given.end(), L'/', L'\\');
  const std::wstring_view g = given;
  // The device namespace in every spelling: "\\.\", "\\?\" written with slashes, "\??\".
  if (g.rfind(L"\\\\.\\", 0) == 0 || g.rfind(L"\\\\?\\", 0) == 0 || g.rfind(L"\\??\\", 0) == 0 || g == L"\\\\." ||
      g == L"\\\\?")
    return refuse();
  const std::size_t last = g.find_last_of(L'\\');
  const std::wstring_view name = last == std::wstring_view::npos ? g : g.substr(last + 1);
  const std::wstring_view after_drive =
      last == std::wstring_view::npos && g.size() >= 2 && g[1] == L':' ? name.substr(2) : name;
  if (is_device_name(after_drive)) return refuse();

  // The root a path's components stand below ("\\?\C:\" or "\\?\UNC\server\share\"), and
  // the components: those of the directory the path is relative to, then its own.
  std::wstring root, components;
  if (g.rfind(L"\\\\", 0) == 0) {
    const std::size_t server_end = g.find(L'\\', 2);
    const std::size_t share_end = server_end == std::wstring_view::npos ? server_end : g.find(L'\\', server_end + 1);
    const std::wstring_view share = g.substr(0, share_end);
    if (server_end == std::wstring_view::npos || server_end == 2 || share.size() == server_end + 1) return refuse();
    root = L"\\\\?\\UNC\\" + std::wstring(share.substr(2)) + L"\\";
    if (share_end != std::wstring_view::npos) components = g.substr(share_end + 1);
    return join_components(std::move(root), components);
  }
  std::wstring base;  // the directory the path is relative to, in full; empty: none
  std::wstring_view own = g;
  if (g.size() >= 2 && is_drive_letter(g[0]) && g[1] == L':') {
    if (g.size() >= 3 && g[2] == L'\\') {
      root = L"\\\\?\\" + std::wstring(g.substr(0, 3));
      own = g.substr(3);
    } else {
      base = system_full_path(std::wstring(g.substr(0, 2)));  // that drive's current directory
      own = g.substr(2);
    }
  } else {
    base = system_full_path(g.front() == L'\\' ? L"\\" : L".");  // the current drive's root, or directory
    if (g.front() == L'\\') own = g.substr(1);
  }
  if (root.empty()) {
    if (base.rfind(L"\\\\", 0) == 0) {
      // On a share: \\server\share\ is the root.
      const std::size_t server_end = base.find(L'\\', 2);
      const std::size_t share_end = server_end == std::wstring::npos ? server_end : base.find(L'\\', server_end + 1);
      root = L"\\\\?\\UNC\\" + base.substr(2, share_end == std::wstring::npos ? share_end : share_end - 2) + L"\\";
      if (share_end != std::wstring::npos) components = base.substr(share_end + 1);
    } else if (base.size() >= 3 && base[1] == L':') {
      root = L"\\\\?\\" + base.substr(0, 3);
      components = base.substr(3);
    } else {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return {};
    }
    if (!components.empty() && components.back() != L'\\') components += L'\\';
  }
  components += own;
  return join_components(std::move(root), components);
}

// A name in dir. ".." and "." are resolved here, since the long form is taken literally.
std::wstring join(const File& dir, std::string_view name) {
  std::wstring path = dir.native().path;
  const bool root = !path.empty() && path.back() == L'\\';
  if (name == ".") return path;
  if (name == "..") {
    const std::size_t cut = path.find_last_of(L'\\');
    // The root's parent is the root.
    if (!root && cut != std::wstring::npos && cut + 1 < path.size()) {
      path.resize(cut);
      // C: alone is no directory: its root keeps the backslash.
      if (path.size() == 6 && path[5] == L':') path += L'\\';
    }
    return path;
  }
  if (!root) path += L'\\';
  return path + widen(name);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Directories open only with FILE_FLAG_BACKUP_SEMANTICS; reading them as files fails later.
// Windows runs the reads of a handle opened without FILE_FLAG_OVERLAPPED one at a time, even at
// explicit offsets: files to read get the flag, so that the chunks of a large file are read
// side by side.
File open_long(std::wstring path, DWORD access, DWORD share, DWORD disposition, bool overlapped = false) {
  if (path.empty()) return File();
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (overlapped ? FILE_FLAG_OVERLAPPED : 0);
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return File();
  return File(handle_of(h), FileNative{std::move(path), overlapped, 0});
}

File open_to_read(std::wstring path) {
  return open_long(std::move(path), GENERIC_READ, SHARE_ALL, OPEN_EXISTING, true);
}

// One call reads or writes at most this much: a DWORD holds the count.
DWORD io_size(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)); }

// One read at offset, waited for on an event of this thread's own: the handle itself is no
// sign of which of several overlapped reads under way has ended. A handle opened without
// FILE_FLAG_OVERLAPPED reads at the offset too, before ReadFile returns.
long read_at_offset(HANDLE h, void* buffer, std::size_t size, std::uint64_t offset) {
  thread_local HANDLE done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done_event == nullptr) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  at.hEvent = done_event;
  DWORD n = 0;
  if ((ReadFile(h, buffer, io_size(size), nullptr, &at) || GetLastError() == ERROR_IO_PENDING) &&
      GetOverlappedResult(h, &at, &n, TRUE))
    return static_cast<long>(n);
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

std::optional<Info> info_of_path(std::wstring path) {
  const File file = open_long(std::move(path), FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING);
  if (!file) return std::nullopt;
  return info_of(file);
}

bool is_disk_file(const File& file) { return GetFileType(native(file)) == FILE_TYPE_DISK; }

// The console takes UTF-16, so that every name shows as it is; whatever else standard output
// is takes the bytes. A character cut between two writes waits for the rest of its bytes.
struct ConsoleStream {
  DWORD which;
  std::string carry;
};
ConsoleStream standard_output{STD_OUTPUT_HANDLE, {}}, standard_error{STD_ERROR_HANDLE, {}};

bool write_handle(HANDLE h, const void* data, std::size_t size, std::size_t* written = nullptr) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!WriteFile(h, p + done, io_size(size - done), &n, nullptr)) {
      if (written != nullptr) *written = done;
      return false;
    }
    done += n;
  }
  if (written != nullptr) *written = done;
  return true;
}

// Bytes at the end of text that begin a character not yet complete.
std::size_t incomplete_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

bool write_stream(ConsoleStream& stream, const void* data, std::size_t size) {
  HANDLE h = GetStdHandle(stream.which);
  DWORD mode;
  if (!GetConsoleMode(h, &mode)) return write_handle(h, data, size);
  std::string text = std::exchange(stream.carry, {});
  text.append(static_cast<const char*>(data), size);
  const std::size_t tail = incomplete_tail(text);
  stream.carry = text.substr(text.size() - tail);
  text.resize(text.size() - tail);
  const std::wstring shown = widen(text);
  for (std::size_t done = 0; done < shown.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(shown.size() - done, 8192));
    if (!WriteConsoleW(h, shown.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// Interrupts come on a thread of the system's: they wait here until the main thread lets
// them through, and a handler then runs with them held for good.
std::recursive_mutex interrupt_hold;
std::atomic<void (*)(int)> interrupt_handler{nullptr};

}  // namespace

bool standard_error_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool standard_output_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

unsigned standard_error_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      return FALSE;
  }
  void (*handler)(int) = interrupt_handler.load();
  if (handler == nullptr) return FALSE;
  interrupt_hold.lock();
  handler(static_cast<int>(event));
  return TRUE;
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, NO_HANDLE)), native_(std::move(other.native_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, NO_HANDLE);
    native_ = std::move(other.native_);
  }
  return *this;
}

File::~File() { close(); }

bool File::close() {
  if (handle_ == NO_HANDLE) return true;
  native_.path.clear();
  const Handle closing = std::exchange(handle_, NO_HANDLE);
  return CloseHandle(reinterpret_cast<HANDLE>(closing)) != 0;  // NOLINT(performance-no-int-to-ptr)
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  LPWSTR* wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide_args[i]));
  LocalFree(wide_args);
  return args;
}

File open_for_reading(const File& dir, const char* name) { return open_to_read(join(dir, name)); }
File open_for_reading(const char* path) { return open_to_read(long_path(path)); }
File open_input(const char* path) { return open_for_reading(path); }

namespace {
File only_directory(std::wstring path) {
  File file = open_long(std::move(path), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING);
  const auto info = file ? info_of(file) : std::nullopt;
  if (info && info->kind == Kind::directory) return file;
  SetLastError(ERROR_DIRECTORY);
  return File();
}
}  // namespace

File open_directory(const File& dir, const char* name) { return only_directory(join(dir, name)); }
File open_directory(const char* path) { return only_directory(long_path(path)); }

namespace {
// The byte that a build locks alone and a check shares: far past any data, so that the lock
// holds up no read or write of the list itself.
constexpr DWORD LOCK_OFFSET_HIGH = 0xFFFFFFFFu, LOCK_OFFSET_LOW = 0xFFFFFFFEu;

bool lock_list(const File& file, DWORD flags) {
  OVERLAPPED at{};
  at.Offset = LOCK_OFFSET_LOW;
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  return LockFileEx(native(file), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}
}  // namespace

namespace {
File create_exclusive_long(std::wstring path, bool keep_contents) {
  // Shared for reading only: a second writer, such as another build of the same list, is
  // refused by the system before anything is emptied; so is a build of a list being checked,
  // which holds the lock below shared.
  File file = open_long(std::move(path), GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
  if (!file) return file;
  if (is_disk_file(file) && !lock_list(file, LOCKFILE_EXCLUSIVE_LOCK)) return File();
  if (is_disk_file(file) && !keep_contents && !truncate_to(file, 0)) return File();
  if (keep_contents) {
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(native(file), LARGE_INTEGER{}, &end, FILE_END)) return File();
  }
  return file;
}

bool is_absolute(std::string_view path) {
  return (!path.empty() && (path[0] == '\\' || path[0] == '/')) || (path.size() >= 2 && path[1] == ':');
}

// The long form of a relative path below dir, made as long_path makes one from the current
// directory.
std::wstring long_path_in(const File& dir, std::string_view path) {
  if (is_absolute(path)) return long_path(path);
  const std::wstring& base = dir.native().path;
  std::size_t root_end = 7;  // \\?\C:\ .
  if (base.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    const std::size_t server_end = base.find(L'\\', 8);
    const std::size_t share_end = server_end == std::wstring::npos ? server_end : base.find(L'\\', server_end + 1);
    root_end = share_end == std::wstring::npos ? base.size() : share_end + 1;
  }
  std::wstring root = base.substr(0, std::min(root_end, base.size()));
  if (root.back() != L'\\') root += L'\\';
  std::wstring components = root_end < base.size() ? base.substr(root_end) + L"\\" : std::wstring();
  std::wstring own = widen(path);
  std::replace(own.begin(), own.end(), L'/', L'\\');
  const std::size_t last = own.find_last_of(L'\\');
  if (is_device_name(last == std::wstring::npos ? own : own.substr(last + 1))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return join_components(std::move(root), components + own);
}
}  // namespace

File create_exclusive(const char* path) { return create_exclusive_long(long_path(path), false); }
File create_exclusive(const File& dir, const char* path, bool keep_contents) {
  return create_exclusive_long(long_path_in(dir, path), keep_contents);
}

bool change_directory(const char* path) {
  // As given: the current directory is no place for the long form.
  std::wstring given = widen(path);
  std::replace(given.begin(), given.end(), L'/', L'\\');
  return !given.empty() && SetCurrentDirectoryW(given.c_str()) != 0;
}

bool lock_shared(const File& file) {
  return !is_disk_file(file) || lock_list(file, 0) || GetLastError() != ERROR_LOCK_VIOLATION;
}

File duplicate_standard_input() {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return File();
  return File(handle_of(copy));
}

std::optional<Info> info_of(const File& file) {
  if (!file) return std::nullopt;
  if (!is_disk_file(file)) return Info{Kind::other, 0, 0, 0};
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(native(file), &fi)) return std::nullopt;
  // The volume serial number and the file index name a directory for good; the C library's
  // stat gives every directory the same inode, 0.
  const bool directory = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const Kind kind = directory ? Kind::directory : Kind::regular;
  return Info{kind, static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow, fi.dwVolumeSerialNumber,
              static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow};
}

std::optional<Info> info_at(const File& dir, const char* name) { return info_of_path(join(dir, name)); }
std::optional<Info> info_at(const char* path) { return info_of_path(long_path(path)); }

bool entry_exists(const File& dir, const char* name) {
  return GetFileAttributesW(join(dir, name).c_str()) != INVALID_FILE_ATTRIBUTES || !not_found(last_error_code());
}

bool is_link_at(const File& dir, const char* name) {
  const DWORD a = GetFileAttributesW(join(dir, name).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool entry_unreachable(int code) {
  const auto e = static_cast<DWORD>(code);
  return not_found(code) || e == ERROR_ACCESS_DENIED || e == ERROR_CANT_RESOLVE_FILENAME ||
         e == ERROR_INVALID_REPARSE_DATA || e == ERROR_NOT_A_REPARSE_POINT || e == ERROR_INVALID_NAME;
}

bool not_found(int code) {
  const auto e = static_cast<DWORD>(code);
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME;
}

long read_some(File& file, void* buffer, std::size_t size) {
  if (file.native().overlapped) {
    const long n = read_at_offset(native(file), buffer, size, file.native().position);
    if (n > 0) file.native().position += static_cast<std::uint64_t>(n);
    return n;
  }
  DWORD n = 0;
  if (ReadFile(native(file), buffer, io_size(size), &n, nullptr)) return static_cast<long>(n);
  // A pipe whose writer has gone has ended.
  return GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool input_ready(const File& file) {
  switch (GetFileType(native(file))) {
    case FILE_TYPE_DISK:
      return true;
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      // A pipe whose writer has gone has ended: ready, and the read says so.
      return !PeekNamedPipe(native(file), nullptr, 0, nullptr, &available, nullptr) || available > 0;
    }
    default:  // a console: a read may wait for a line
      return false;
  }
}

long read_at(const File& file, void* buffer, std::size_t size, std::uint64_t offset) {
  return read_at_offset(native(file), buffer, size, offset);
}

std::uint64_t position(const File& file) {
  if (file.native().overlapped) return file.native().position;
  LARGE_INTEGER at{};
  if (!SetFilePointerEx(native(file), LARGE_INTEGER{}, &at, FILE_CURRENT)) return 0;
  return static_cast<std::uint64_t>(at.QuadPart);
}

bool write_all(const File& file, const void* data, std::size_t size, std::size_t* written) {
  return write_handle(native(file), data, size, written);
}
bool write_standard_output(const void* data, std::size_t size) { return write_stream(standard_output, data, size); }
bool write_standard_error(const void* data, std::size_t size) { return write_stream(standard_error, data, size); }

bool truncate_to(const File& file, std::uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(native(file), at, nullptr, FILE_BEGIN) && SetEndOfFile(native(file));
}

bool sync(const File& file) { return !is_disk_file(file) || FlushFileBuffers(native(file)); }

bool replace_file(const File& dir, const char* from, const char* to) {
  return MoveFileExW(long_path_in(dir, from).c_str(), long_path_in(dir, to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const File& dir, const char* name) { return DeleteFileW(long_path_in(dir, name).c_str()) != 0; }

// MOVEFILE_WRITE_THROUGH has brought the rename to the disk.
bool sync_directory(const File&) { return true; }

// Windows has no call that starts a file's write-out without waiting for it.
void start_writeback(const File&, std::uint64_t, std::uint64_t) {}

void advise_sequential(const File&) {}

// Windows reads ahead on its own; it has no batch of reads that would be worth its setup here.
void read_ahead_together(const File* const*, const std::uint64_t*, std::size_t) {}
bool reads_ahead_together() { return false; }

int last_error_code() { return static_cast<int>(GetLastError()); }

bool is_denied(int code) { return static_cast<DWORD>(code) == ERROR_ACCESS_DENIED; }
bool is_missing(int code) {
  return static_cast<DWORD>(code) == ERROR_FILE_NOT_FOUND || static_cast<DWORD>(code) == ERROR_PATH_NOT_FOUND;
}

// A directory's rights to search it are its access list's: the open tells, not a look ahead.
bool can_search(const char*) { return true; }

const char* error_text(int error) {
  const auto code = static_cast<DWORD>(error);
  wchar_t* message = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string line = n > 0 ? narrow(std::wstring_view(message, n)) : "Error " + std::to_string(code);
  LocalFree(message);
  // One line, as the messages it goes into are.
  const std::size_t end = line.find_last_not_of("\r\n. ");
  line.resize(end == std::string::npos ? 0 : end + 1);
  thread_local char text[256];
  const std::size_t size = std::min(line.size(), sizeof text - 1);
  std::memcpy(text, line.data(), size);
  text[size] = '\0';
  return text;
}

bool out_of_descriptors(int code) {
  const auto e = static_cast<DWORD>(code);
  return e == ERROR_TOO_MANY_OPEN_FILES || e == ERROR_NO_SYSTEM_RESOURCES;
}

// A handle Windows gives a new file never takes the place of a missing standard handle, and
// a write to a pipe nobody reads fails without ending the process.
void hold_standard_descriptors() {}
void survive_broken_pipe() {}

void handle_interrupts(void (*handler)(int interrupt)) {
  interrupt_handler = handler;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void hold_interrupts(bool held) {
  if (held)
    interrupt_hold.lock();
  else
    interrupt_hold.unlock();
}

void end_by_interrupt(int) { ExitProcess(STATUS_CONTROL_C_EXIT); }

namespace {
struct ThreadStart {
  void (*body)(void*);
  void* context;
};

DWORD WINAPI run_thread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.context);
  return 0;
}
}  // namespace

void Thread::join() {
  if (handle_ == 0) return;
  HANDLE thread = reinterpret_cast<HANDLE>(std::exchange(handle_, 0));  // NOLINT(performance-no-int-to-ptr)
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

Thread start_thread(void (*body)(void* context), void* context) {
  ThreadStart* const start = new (std::nothrow) ThreadStart();
  if (start == nullptr) return {};
  *start = {body, context};
  HANDLE thread =
      CreateThread(nullptr, THREAD_STACK_SIZE, run_thread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  Thread made;
  if (thread == nullptr)
    delete start;
  else
    made.handle_ = reinterpret_cast<std::uintptr_t>(thread);
  return made;
}

// The C++ library's own atomic wait has no futex here, and its stand-in can miss a wake-up.
void wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&value), &old, sizeof old, INFINITE);
}
void wake_one_waiter(std::atomic<std::uint32_t>& value) { WakeByAddressSingle(&value); }
void wake_all_waiters(std::atomic<std::uint32_t>& value) { WakeByAddressAll(&value); }

// Windows keeps no count of a thread's waits that a program can read cheaply.
std::uint64_t thread_waits() { return 0; }
bool counts_thread_waits() { return false; }

std::uint64_t open_file_limit() { return UINT64_MAX; }
std::uint64_t address_space_limit() { return UINT64_MAX; }
std::uint64_t address_space_used() { return 0; }
void bound_allocator_arenas() {}

// A thread's handles are the process's on Windows: there is no table of a thread's own.
bool own_descriptor_tables_work() { return false; }

bool is_reserved_name(std::string_view name) { return is_device_name(widen(name)); }
bool take_own_descriptor_table() { return false; }
File copy_of_directory(const File&) { return File(); }

ProcessorSet processors_of_this_process() {
  ProcessorSet processors;
  DWORD_PTR process = 0, system = 0;
  // The process's own processor group, which is all a mask tells.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) processors.bits[0] = process;
  return processors;
}

unsigned hardware_threads() {
  DWORD_PTR process = 0, system = 0;
  unsigned n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process != 0; process &= process - 1) ++n;
  if (n == 0) n = static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  return n == 0 ? 1 : n;
}

// Windows has no soft limit on handles to raise.
void raise_open_file_limit() {}

namespace {
// Relaxed: told before any listing starts, and listers are started after.
std::atomic<bool> hidden_entries_listed{false};
}  // namespace

void list_hidden_entries(bool take) { hidden_entries_listed.store(take, std::memory_order_relaxed); }

struct Listing::State {
  HANDLE find = INVALID_HANDLE_VALUE;
  bool ended = false;
  WIN32_FIND_DATAW data;
  std::string name;
};

void Listing::close() {
  dir_ = nullptr;
  if (state_ != nullptr && state_->find != INVALID_HANDLE_VALUE) FindClose(state_->find);
  delete std::exchange(state_, nullptr);
}

bool Listing::next(DirEntry& entry) {
  if (dir_ == nullptr || !*dir_) return false;
  if (state_ == nullptr) state_ = new State;
  State& s = *state_;
  for (;;) {
    if (s.ended) return false;
    if (s.find == INVALID_HANDLE_VALUE) {
      const std::wstring pattern = join(*dir_, "*");
      s.find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &s.data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
      s.ended = s.find == INVALID_HANDLE_VALUE;
    } else {
      s.ended = !FindNextFileW(s.find, &s.data);
    }
    if (s.ended) return false;
    // What a DOS directory search with the attribute 0x10 would not return.
    if ((s.data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0 &&
        !hidden_entries_listed.load(std::memory_order_relaxed))
      continue;
    break;
  }
  s.name = narrow(s.data.cFileName);
  entry.name = s.name.c_str();
  const DWORD a = s.data.dwFileAttributes;
  // A link or junction is whatever it leads to: the walk asks.
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    entry.hint = EntryHint::unknown;
  else if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0)
    entry.hint = EntryHint::directory;
  else
    entry.hint = EntryHint::regular;
  return true;
}

// The heads of a disk that Windows reports as one with a seek penalty are not asked about
// yet: reading files side by side is what every disk gets here.
bool on_rotating_disk(std::uint64_t) { return false; }

}  // namespace vordex::os
