/*
 * Feeds entries of chosen sizes to a ListWriter while a model string gathers the same bytes. After
 * each entry the writer's committed and pending counts are held against the model and the recorded
 * entry ends. Once the list is finished, the file is read back and compared with the model.
 */
#include "support/list_writes.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "crclist/list_writer.h"

namespace vordex::test {
namespace {

// A path of `size` bytes that names entry i: its number, then letters; no byte needs escaping.
std::string path_of(std::size_t i, std::size_t size) {
  // path_of(27, 4) gives "27_b"; size 1 cuts that to "2", so short paths can repeat.
  std::string path = std::to_string(i) + "_";
  for (std::size_t k = 0; path.size() < size; ++k) path += static_cast<char>('a' + (i + k) % 26);
  path.resize(size);
  return path;
}

std::string fault(std::size_t i, const std::string& what) {
  std::ostringstream text;
  text << "after entry " << i << ": " << what;
  return text.str();
}

}  // namespace

std::string write_checked_list(const std::string& path, const std::vector<std::size_t>& sizes) {
  std::string model;
  {
    // On the heap: the address sanitizer then sees a write past the object.
    const auto list = std::make_unique<ListWriter>();
    create_list(*list, path.c_str());
    std::vector<std::uint64_t> ends;  // where each entry ends in the file
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The 10 bytes beside the path are eight digits, a blank and the line end; a size below 10
      // would wrap around.
      form_entry(*list, static_cast<std::uint32_t>(i * 2654435761u), path_of(i, sizes[i] - 10));
      if (list->entry.size() != sizes[i]) return fault(i, "formed an entry of another size");
      add_formed_entry(*list);
      model += list->entry;
      ends.push_back(model.size());
      const std::size_t pending = list->pending_size;
      const std::uint64_t committed = list->committed;
      if (pending > LIST_WRITE_SIZE) return fault(i, std::to_string(pending) + " bytes pending");
      if (committed + pending != model.size()) return fault(i, "entries lost or written twice");
      if (committed != 0 && !std::binary_search(ends.begin(), ends.end(), committed))
        return fault(i, "a write ended inside an entry");
      if (pending > 0) {
        // An end past committed exists, since pending > 0 and the last end is committed + pending.
        // With ends 11, 30, 60 and committed 11, bytes 30 to 59 must share a page; a lone pending
        // entry may cross one.
        const std::uint64_t first_end = *std::upper_bound(ends.begin(), ends.end(), committed);
        const std::uint64_t last = committed + pending;
        if (first_end != last && first_end / LIST_PAGE_SIZE != (last - 1) / LIST_PAGE_SIZE)
          return fault(
              i, "pending entries at " + std::to_string(first_end) + " to " + std::to_string(last) + " cross a page");
      }
    }
    finish_list(*list);
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (bytes.str() != model) return "the file does not hold the entries as they were added";
  return "";
}

}  // namespace vordex::test
