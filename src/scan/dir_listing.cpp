/*
 * Reads a directory's first entries up to a byte bound, so that the walk can go on from there.
 * list_directory works from a parent and a name and keeps the directory open; list_directory_at
 * takes a path and returns only plain data. adopt_listing opens the directory here, checks it
 * against such data, and falls back to list_directory when the two do not match.
 */
#include "scan/dir_listing.h"

#include <new>
#include <numeric>
#include <utility>

namespace vordex {

// Entries already in out count towards the bound, which is tested before each read, so the last
// one may pass it. True means only that the bound was reached: there may be nothing left to read.
bool read_entries(os::Listing& listing, std::vector<ListedEntry>& out, std::size_t max_bytes) {
  std::size_t bytes =
      std::accumulate(out.begin(), out.end(), std::size_t{0},
                      [](std::size_t sum, const ListedEntry& e) { return sum + sizeof e + e.name.size(); });
  os::DirEntry entry;
  while (bytes < max_bytes) {
    if (!listing.next(entry)) return false;
    out.push_back({entry.name, entry.hint});
    bytes += sizeof(ListedEntry) + out.back().name.size();
  }
  return true;
}

namespace {
constexpr std::size_t CACHE_LINE = 64;
struct ApartFile {
  alignas(CACHE_LINE) os::File file;
};
}  // namespace

std::shared_ptr<const os::File> share_directory(os::File dir) {
  if (!dir) return nullptr;
  auto apart = std::make_shared<ApartFile>(ApartFile{std::move(dir)});
  // Points at the file but shares ownership of the whole ApartFile around it.
  return {apart, &apart->file};
}

ListedDir list_directory(const std::shared_ptr<const os::File>& parent, const std::string& name) noexcept {
  ListedDir listed;
  try {
    os::File file = os::open_for_reading(*parent, name.c_str());
    const auto info = file ? os::info_of(file) : std::nullopt;
    if (!info || info->kind != os::Kind::directory) return listed;
    auto dir = share_directory(std::move(file));
    listed.rest = os::Listing(*dir);
    // One that ended asks nothing more of the system.
    if (!read_entries(listed.rest, listed.entries, LISTED_BYTES)) listed.rest.close();
    listed.info = *info;
    // Set last, since a non-null dir tells the walk that the other fields are filled.
    listed.dir = std::move(dir);
  } catch (const std::bad_alloc&) {
    listed.rest.close();
    listed.entries.clear();
    listed.dir.reset();
  }
  return listed;
}

ListedElsewhere list_directory_at(const std::string& path) {
  ListedElsewhere there;
  const os::File dir = os::open_directory(path.c_str());
  const auto info = dir ? os::info_of(dir) : std::nullopt;
  if (!info || info->kind != os::Kind::directory) return there;
  os::Listing listing(dir);
  // A directory whose very last entry reaches the bound counts as not whole.
  there.whole = !read_entries(listing, there.entries, LISTED_BYTES);
  there.listed = true;
  there.inode = info->inode;
  there.size = info->size;
  return there;
}

ListedDir adopt_listing(const std::shared_ptr<const os::File>& parent, const std::string& name,
                        ListedElsewhere elsewhere) noexcept {
  if (!elsewhere.listed || !elsewhere.whole) return list_directory(parent, name);
  ListedDir listed;
  os::File file = os::open_for_reading(*parent, name.c_str());
  const auto info = file ? os::info_of(file) : std::nullopt;
  if (!info || info->kind != os::Kind::directory) return listed;
  if (info->inode != elsewhere.inode || info->size != elsewhere.size) return list_directory(parent, name);
  try {
    listed.dir = share_directory(std::move(file));
  } catch (const std::bad_alloc&) {
    return listed;
  }
  // rest stays as constructed: the entries are whole, so nothing follows them.
  listed.info = *info;
  listed.entries = std::move(elsewhere.entries);
  return listed;
}

}  // namespace vordex
