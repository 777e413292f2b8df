// The Windows platform layer, through its own calls, under Windows or wine.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "platform/wtf8.h"
#include "support/files.h"

namespace vordex::os {
namespace {

std::wstring wide(const std::string& utf8) {
  const auto text = utf16_from_wtf8(utf8);
  return text ? std::wstring(text->begin(), text->end()) : std::wstring();
}

// The system's long form of a test path, which takes backslashes only.
std::wstring long_form(const std::string& path) {
  std::wstring out = L"\\\\?\\" + wide(path);
  std::replace(out.begin(), out.end(), L'/', L'\\');
  return out;
}

std::vector<std::string> names_in(const std::string& path) {
  const File dir = open_directory(path.c_str());
  EXPECT_TRUE(dir) << path;
  std::vector<std::string> names;
  Listing listing(dir);
  for (DirEntry e; listing.next(e);)
    if (std::string(e.name) != "." && std::string(e.name) != "..") names.emplace_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(File&& file) {
  std::string out;
  char buffer[4096];
  for (long n; (n = read_some(file, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}
std::string contents(File& file) { return contents(std::move(file)); }

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

bool create_with_abc(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n;
  WriteFile(h, "abc", 3, &n, nullptr);
  CloseHandle(h);
  return true;
}

// Each name comes out of the listing as the bytes that open it again.
void expect_names_round_trip(const test::TempDir& dir, const std::vector<std::string>& expected) {
  const std::vector<std::string> listed = names_in(dir.path);
  EXPECT_EQ(listed, expected);
  const File top = open_directory(dir.path.c_str());
  for (const auto& name : listed) {
    File file = open_for_reading(top, name.c_str());
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(contents(file), "abc") << name;
    EXPECT_TRUE(open_for_reading((dir / name).c_str())) << name;
  }
}

TEST(WindowsFiles, NamesRoundTrip) {
  test::TempDir dir;
  for (const wchar_t* name : {L"plain.txt", L"caf\u00e9 \u20ac", L"\U0001F600.jpg"})
    ASSERT_TRUE(create_with_abc(wide(dir.path) + L"\\" + name));
  expect_names_round_trip(dir, {"caf\xc3\xa9 \xe2\x82\xac", "plain.txt", "\xf0\x9f\x98\x80.jpg"});
}

// A name with a surrogate that has no partner is no UTF-16, and still a name Windows keeps.
TEST(WindowsFiles, NameWithALoneSurrogateRoundTrips) {
  test::TempDir dir;
  const std::wstring name = std::wstring(1, wchar_t{0xD800}) + L"lone";
  if (!create_with_abc(wide(dir.path) + L"\\" + name) && under_wine())
    GTEST_SKIP() << "wine keeps no such name in a Linux file system";
  expect_names_round_trip(dir, {"\xed\xa0\x80lone"});
}

// What a DOS directory search would not return stays out of the walk.
TEST(WindowsFiles, HiddenAndSystemEntriesAreNotListed) {
  test::TempDir dir;
  for (const char* name : {"shown", "hidden", "system", "hidden-dir"}) test::write_file(dir / name, "x");
  SetFileAttributesW(wide(dir / "hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesW(wide(dir / "system").c_str(), FILE_ATTRIBUTE_SYSTEM);
  DeleteFileW(wide(dir / "hidden-dir").c_str());
  CreateDirectoryW(wide(dir / "hidden-dir").c_str(), nullptr);
  SetFileAttributesW(wide(dir / "hidden-dir").c_str(), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"shown"});
}

// Devices are never opened: opening one acts on it, and reading one might never end.
TEST(WindowsFiles, DeviceNamesAreRefused) {
  for (const char* path : {"CON", "NUL", "nul", "COM1", "LPT1", "CONIN$", "\\\\.\\NUL", "\\\\.\\pipe\\vordex"}) {
    EXPECT_FALSE(open_for_reading(path)) << path;
    EXPECT_FALSE(open_input(path)) << path;
    EXPECT_EQ(info_at(path), std::nullopt) << path;
  }
}

TEST(WindowsFiles, PathsLongerThanMaxPath) {
  test::TempDir dir;
  std::string path = dir.path;
  while (path.size() < 700) {
    path += "/" + std::string(50, 'd');
    ASSERT_TRUE(CreateDirectoryW(long_form(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << path.size();
  }
  HANDLE h = CreateFileW(long_form(path + "/f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  WriteFile(h, "abc", 3, &n, nullptr);
  CloseHandle(h);
  File file = open_for_reading((path + "/f").c_str());
  ASSERT_TRUE(file);
  EXPECT_EQ(contents(file), "abc");
  const auto info = info_at((path + "/f").c_str());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 3u);
  EXPECT_TRUE(open_directory(path.c_str()));
}

// The walk tells a directory loop by these: two siblings must never look alike, and the same
// directory reached twice must.
TEST(WindowsFiles, DirectoriesAreToldApart) {
  test::TempDir dir;
  CreateDirectoryW(wide(dir / "a").c_str(), nullptr);
  CreateDirectoryW(wide(dir / "b").c_str(), nullptr);
  const auto a = info_at((dir / "a").c_str()), b = info_at((dir / "b").c_str());
  const File top = open_directory(dir.path.c_str());
  const File a_again = open_directory(open_directory(top, "b"), "../a");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, Kind::directory);
  EXPECT_NE(std::make_pair(a->device, a->inode), std::make_pair(b->device, b->inode));
  const auto parent = info_of(open_directory(open_directory(top, "a"), ".."));
  const auto top_info = info_of(top);
  ASSERT_TRUE(parent && top_info);
  EXPECT_EQ(std::make_pair(parent->device, parent->inode), std::make_pair(top_info->device, top_info->inode));
}

// Read as bytes: a text-mode read would drop each CR before LF and end at Ctrl-Z.
TEST(WindowsFiles, FilesAreReadAsBytes) {
  test::TempDir dir;
  const std::string bytes =
      "line\r\nnext\x1a"
      "after\r";
  test::write_file(dir / "text", bytes);
  File file = open_for_reading((dir / "text").c_str());
  EXPECT_EQ(contents(file), bytes);
  char buffer[8];
  EXPECT_EQ(read_at(file, buffer, sizeof buffer, 9), 8);
  EXPECT_EQ(std::string(buffer, 8),
            "t\x1a"
            "after\r");
}

// A list being built is refused to a second writer, and is still there to read.
TEST(WindowsFiles, ListIsExclusive) {
  test::TempDir dir;
  test::write_file(dir / "list", "old contents");
  const File first = create_exclusive((dir / "list").c_str());
  ASSERT_TRUE(first);
  EXPECT_TRUE(write_all(first, "new\n", 4));
  EXPECT_FALSE(create_exclusive((dir / "list").c_str()));
  EXPECT_EQ(contents(open_input((dir / "list").c_str())), "new\n");
}

}  // namespace
}  // namespace vordex::os
