#include "crclist/listed_paths.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "platform/mutex.h"
#include "platform/os.h"
#include "sched/readers.h"

namespace vordex {

namespace {

// Forms in `key` one spelling of `path`: no empty or "." components ("./a//b/." is "a/b"),
// the separators this system's own; "" for the directory itself. ".." is kept: through a link
// it leads elsewhere than its text says.
void form_path_key(std::string& key, std::string_view path) {
  key.clear();
  if (!path.empty() && os::is_separator(path.front())) key += os::SEPARATOR;
  const std::size_t root = key.size();
  for (std::size_t at = 0; at <= path.size();) {
#ifdef _WIN32
    std::size_t end = path.find_first_of("\\/", at);
#else
    std::size_t end = path.find('/', at);
#endif
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (key.size() > root) key += os::SEPARATOR;
      key.append(part);
    }
    at = end + 1;
  }
}

// Whether path is its one spelling already (form_path_key would give it back as it is), as
// nearly every path a list or a walk gives is.
bool is_one_spelling(std::string_view path) {
#ifdef _WIN32
  if (path.find('/') != std::string_view::npos) return false;
#endif
  std::size_t at = !path.empty() && os::is_separator(path.front()) ? 1 : 0;
  for (;;) {
    std::size_t end = path.find(os::SEPARATOR, at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == ".") return false;
    if (end == path.size()) return true;
    at = end + 1;
  }
}

// The one spelling of path: path itself, or formed in `key`.
std::string_view one_spelling(std::string_view path, std::string& key) {
  if (is_one_spelling(path)) return path;
  form_path_key(key, path);
  return key;
}

// The threads a list's parts may have: one for each of the readers' CPUs but this thread's,
// and none under a limit of the address space, where parts take more of it than one set (each
// thread's stack and allocator arena, each part's tables rounded up).
unsigned threads_for_parts() {
  if (os::address_space_limit() != UINT64_MAX) return 0;
  const unsigned cpus = readers_for_this_machine();
  return cpus > 1 ? cpus - 1 : 0;
}

void form_key(std::string& key, std::uint64_t dir, std::string_view name) {
  key.clear();
  for (; dir >= 0x80; dir >>= 7) key += static_cast<char>((dir & 0x7f) | 0x80);
  key += static_cast<char>(dir);
  key.append(name);
}

}  // namespace

// The names of one part of the list's files, and each directory as its name in its parent.
class ListedPaths::Part {
 public:
  // Adds the file at `key` (a path's one spelling); throws std::bad_alloc.
  void add(std::string_view key, std::uint64_t at, std::uint64_t list_bytes);
  // Whether the file at `key` is the one kept after the one this part named last.
  bool is_next(std::string_view key) { return form_file_key(key, false) && files_.is_next(file_key_, last_file_); }
  // Whether this part names the file at `key`.
  bool names(std::string_view key) {
    return form_file_key(key, false) && files_.contains_in_turn(file_key_, last_file_);
  }
  bool empty() const { return files_.empty(); }

 private:
  // The number of the directory `dir` (a path's one spelling up to and with its last
  // separator), adding it when `add`; none when it is not one the list names files in.
  std::optional<std::uint64_t> dir_number(std::string_view dir, bool add);
  // Forms the key of the file at `key` in `file_key_`; false when its directory is none the
  // list names files in (and `add` false).
  bool form_file_key(std::string_view key, bool add);

  // A key: the number of a directory (seven bits a byte) and a name in it. A directory's number
  // is 0 for where the run works, 1 for the root, and 2 past its key's place in `dirs_`.
  StringSet dirs_;
  StringSet files_;
  std::string file_key_, dir_key_, last_dir_;     // reused: a lookup allocates nothing
  std::optional<std::uint64_t> last_dir_number_;  // that of `last_dir_`: the walk stays in one
  // Where the file found last is kept in `files_`: a walk meets most files in the order that the
  // build that made the list met them, so the next one named is most often the next one kept.
  std::uint64_t last_file_ = StringSet::BEFORE_FIRST;
  std::uint64_t added_ = 0, next_look_ahead_ = FIRST_LOOK_AHEAD;
};

std::optional<std::uint64_t> ListedPaths::Part::dir_number(std::string_view dir, bool add) {
  std::uint64_t number = 0;
  std::size_t at = 0;
  if (!dir.empty() && os::is_separator(dir.front())) {
    number = 1;
    at = 1;
  }
  while (at < dir.size()) {
    std::size_t end = at;
    while (!os::is_separator(dir[end])) ++end;  // a directory's key ends with a separator
    form_key(dir_key_, number, dir.substr(at, end - at));
    const std::optional<std::uint64_t> place = add ? dirs_.insert(dir_key_) : dirs_.find(dir_key_);
    if (!place) return std::nullopt;
    number = *place + 2;
    at = end + 1;
  }
  return number;
}

bool ListedPaths::Part::form_file_key(std::string_view key, bool add) {
  std::size_t name = key.size();
  while (name > 0 && !os::is_separator(key[name - 1])) --name;
  const std::string_view dir = key.substr(0, name);
  if (!last_dir_number_ || dir != last_dir_) {
    last_dir_number_ = dir_number(dir, add);
    last_dir_.assign(dir);
  }
  if (!last_dir_number_) return false;
  form_key(file_key_, *last_dir_number_, key.substr(name));
  return true;
}

void ListedPaths::Part::add(std::string_view key, std::uint64_t at, std::uint64_t list_bytes) {
  // Room made ahead, as the table found again at each doubling costs as much as the adds. Only
  // a few times, each for at most AHEAD_MOST times as many (or AHEAD_ANY), so that entries that
  // grow longer further on cost no more than a few doublings' room. A part that takes every
  // n-th batch holds an n-th of the entries so far, and comes to an n-th of them all.
  if (++added_ == next_look_ahead_) {
    next_look_ahead_ *= AHEAD_MOST;
    if (at > 0 && list_bytes > at) {
      const double expected = static_cast<double>(list_bytes) / static_cast<double>(at) * static_cast<double>(added_);
      const double most = static_cast<double>(std::max(added_ * AHEAD_MOST, AHEAD_ANY));
      files_.reserve(static_cast<std::size_t>(std::min(expected, most)));
    }
  }
  form_file_key(key, true);
  files_.add(file_key_);
}

// A part's thread and the batches handed to it. Each batch holds paths, each after its length
// (eight bytes as this machine orders them).
struct ListedPaths::Helper {
  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  // Tells the thread to end, without what it has not added yet, and waits for it.
  ~Helper() {
    {
      MutexLock held(lock);
      queued.clear();
      ending = true;
      changed.notify_all();
    }
    thread.join();
  }

  struct Batch {
    std::string paths;
    std::uint64_t at = 0;  // where its last entry starts in the list
  };
  // Batches handed over and not yet added, at most: the paths on their way take a few hundred
  // kilobytes whatever the list's size.
  static constexpr std::size_t QUEUED_MOST = 4;

  Part* part = nullptr;
  std::uint64_t list_bytes = 0;
  Mutex lock;
  CondVar changed;  // a batch came or went, or the end was told
  std::deque<Batch> queued GUARDED_BY(lock);
  std::vector<std::string> spare GUARDED_BY(lock);  // added batches' buffers, for the next ones
  bool ending GUARDED_BY(lock) = false;             // no batch comes after those queued
  bool done GUARDED_BY(lock) = false;               // the thread has added all it will
  bool out_of_memory GUARDED_BY(lock) = false;      // it stopped there: its part is not whole
  os::Thread thread;

  static void run(void* context) { static_cast<Helper*>(context)->add_batches(); }
  void add_batches();
};

void ListedPaths::Helper::add_batches() {
  MutexLock held(lock);
  for (;;) {
    while (queued.empty() && !ending) changed.wait(lock);
    if (queued.empty()) break;
    Batch batch = std::move(queued.front());
    queued.pop_front();
    changed.notify_all();
    held.unlock();
    bool added = true;
    try {
      for (std::size_t at = 0; at < batch.paths.size();) {
        std::uint64_t length = 0;
        std::memcpy(&length, batch.paths.data() + at, sizeof length);
        at += sizeof length;
        part->add(std::string_view(batch.paths).substr(at, static_cast<std::size_t>(length)), batch.at, list_bytes);
        at += static_cast<std::size_t>(length);
      }
    } catch (const std::bad_alloc&) {
      added = false;
    }
    held.lock();
    if (!added) {
      // The thread adding the entries learns it at its next hand-over, or when it settles.
      out_of_memory = true;
      queued.clear();
      break;
    }
    batch.paths.clear();
    spare.push_back(std::move(batch.paths));
  }
  done = true;
  changed.notify_all();
}

// A part of a list's file read ahead on a thread of its own, up to its first entry that is not
// a build's own.
struct ListedPaths::Ahead {
  Ahead() = default;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() {
    stopping.store(true);
    thread.join();
  }

  std::unique_ptr<Part> part = std::make_unique<Part>();
  const os::File* file = nullptr;
  std::uint64_t from = 0, to = 0;
  std::atomic<bool> stopping{false};
  // Written by the thread before it ends, read once it is joined.
  PartRead read;
  bool failed = false;  // memory ran out, or the file could not be read: nothing of it is used
  os::Thread thread;

  static void run(void* context) { static_cast<Ahead*>(context)->read_part(); }
  void read_part();
};

void ListedPaths::Ahead::read_part() {
  read = {from, 0};
  std::string bytes;
  std::uint64_t at = from;  // where bytes[0] is in the file
  std::uint64_t lines = 0;
  try {
    for (;;) {
      if (stopping.load()) {
        failed = true;
        return;
      }
      const std::uint64_t want = std::min<std::uint64_t>(AHEAD_CHUNK, to - at - bytes.size());
      if (want > 0) {
        const std::size_t old = bytes.size();
        bytes.resize(old + static_cast<std::size_t>(want));
        const long got = os::read_at(*file, bytes.data() + old, static_cast<std::size_t>(want), at + old);
        if (got <= 0) {
          failed = true;
          return;
        }
        bytes.resize(old + static_cast<std::size_t>(got));
      }
      const bool last = at + bytes.size() == to;
      std::string key, unforeign;  // reused by the stretch's paths
      const PlainRun stretch =
          read_plain_entries(bytes, [&](std::string_view path, std::string_view foreign, std::size_t entry_at) {
            // A check tries the path first and what a DOS list means only when that is not there.
            bool use_foreign = false;
            if (!foreign.empty()) {
              unforeign.assign(path);
              use_foreign = !os::info_at(unforeign.c_str());
            }
            part->add(one_spelling(use_foreign ? foreign : path, key), at - from + entry_at, to - from);
          });
      lines += stretch.lines;
      if (stretch.stop == PlainStop::end && last) {
        read = {to, lines};
        return;
      }
      if (stretch.stop == PlainStop::end ||
          (stretch.stop == PlainStop::cut && !last && bytes.size() - stretch.used < AHEAD_CARRIED)) {
        at += stretch.used;
        bytes.erase(0, stretch.used);
        continue;
      }
      read = {at + stretch.used, lines};
      return;
    }
  } catch (const std::bad_alloc&) {
    failed = true;
  }
}

ListedPaths::ListedPaths() { parts_.push_back(std::make_unique<Part>()); }

std::vector<std::uint64_t> ListedPaths::read_ahead(const os::File& file, std::uint64_t size) {
  std::vector<std::uint64_t> starts;
  if (looked_at_size_ || any_ || size < PARTS_FROM_BYTES) return starts;
  // This thread reads up to the first part: it is one of the parts.
  const unsigned count = std::min(MOST_PARTS - 1, threads_for_parts());
  // Each part starts after the first line end at or after its share of the list, looked for
  // over a few kilobytes: a list of lines that long is read as it always was.
  for (unsigned i = 1; i <= count; ++i) {
    const std::uint64_t guess = size / (count + 1) * i;
    if (!starts.empty() && guess < starts.back()) continue;
    char window[4096];
    const long got = os::read_at(file, window, sizeof window, guess);
    if (got <= 0) break;
    const void* line_end = std::memchr(window, '\n', static_cast<std::size_t>(got));
    if (line_end == nullptr) continue;
    const std::uint64_t start = guess + static_cast<std::uint64_t>(static_cast<const char*>(line_end) - window) + 1;
    if (start < size && (starts.empty() || start > starts.back())) starts.push_back(start);
  }
  for (std::size_t n = 0; n < starts.size(); ++n) {
    auto ahead = std::make_unique<Ahead>();
    ahead->file = &file;
    ahead->from = starts[n];
    ahead->to = n + 1 < starts.size() ? starts[n + 1] : size;
    ahead->thread = os::start_thread(Ahead::run, ahead.get());
    if (!ahead->thread) break;
    aheads_.push_back(std::move(ahead));
  }
  starts.resize(aheads_.size());
  looked_at_size_ = true;  // the entries this thread reads stay in its own part
  if (!starts.empty()) first_ahead_ = starts.front();
  return starts;
}

ListedPaths::PartRead ListedPaths::part_read(std::size_t n) {
  Ahead& ahead = *aheads_[n];
  ahead.thread.join();
  return ahead.failed ? PartRead{ahead.from, 0} : ahead.read;
}

void ListedPaths::keep_part(std::size_t n, bool keep) {
  std::unique_ptr<Ahead> ahead = std::move(aheads_[n]);
  if (!ahead) return;
  ahead->thread.join();
  if (keep && !ahead->failed && !ahead->part->empty()) {
    parts_.push_back(std::move(ahead->part));
    any_ = true;
  }
}

void ListedPaths::stop_reading_ahead() { aheads_.clear(); }

ListedPaths::~ListedPaths() = default;

ListedPaths::ListedPaths(ListedPaths&& other) noexcept = default;
ListedPaths& ListedPaths::operator=(ListedPaths&& other) noexcept = default;

std::string_view ListedPaths::path_key(std::string_view path) { return one_spelling(path, key_); }

void ListedPaths::start_helpers(std::uint64_t list_bytes) {
  const unsigned count = std::min(MOST_PARTS, threads_for_parts());
  std::vector<std::unique_ptr<Part>> parts;
  for (unsigned i = 0; i < count; ++i) {
    auto part = std::make_unique<Part>();
    auto helper = std::make_unique<Helper>();
    helper->part = part.get();
    helper->list_bytes = list_bytes;
    helper->thread = os::start_thread(Helper::run, helper.get());
    if (!helper->thread) break;
    parts.push_back(std::move(part));
    helpers_.push_back(std::move(helper));
  }
  // Parts whose threads started hold every entry; the one of this thread none.
  if (!parts.empty()) parts_ = std::move(parts);
}

void ListedPaths::hand_over() {
  Helper& helper = *helpers_[next_helper_];
  next_helper_ = (next_helper_ + 1) % helpers_.size();
  MutexLock held(helper.lock);
  while (helper.queued.size() >= Helper::QUEUED_MOST && !helper.out_of_memory) helper.changed.wait(helper.lock);
  if (helper.out_of_memory) throw std::bad_alloc();
  helper.queued.push_back({std::move(batch_), batch_at_});
  batch_.clear();
  if (!helper.spare.empty()) {
    batch_ = std::move(helper.spare.back());
    helper.spare.pop_back();
  }
  helper.changed.notify_all();
}

void ListedPaths::add(const ListEntry& entry, std::uint64_t at, std::uint64_t list_bytes) {
  if (!looked_at_size_) {
    looked_at_size_ = true;
    if (list_bytes >= PARTS_FROM_BYTES) start_helpers(list_bytes);
  }
  any_ = true;
  // A check tries the path first and what a DOS list means only when that is not there.
  const bool foreign = !entry.foreign.empty() && !os::info_at(entry.path.c_str());
  const std::string_view key = path_key(foreign ? entry.foreign : entry.path);
  if (helpers_.empty()) {
    // Read ahead in parts, this thread's own holds the entries before the first of them.
    parts_.front()->add(key, at, first_ahead_ != 0 && at < first_ahead_ ? first_ahead_ : list_bytes);
    return;
  }
  const std::uint64_t length = key.size();
  const std::size_t before = batch_.size();
  batch_.resize(before + sizeof length);
  std::memcpy(batch_.data() + before, &length, sizeof length);
  batch_.append(key);
  batch_at_ = at;
  if (batch_.size() >= BATCH_BYTES) hand_over();
}

void ListedPaths::settle() {
  stop_reading_ahead();
  if (helpers_.empty()) return;
  if (!batch_.empty()) hand_over();
  bool out_of_memory = false;
  for (const std::unique_ptr<Helper>& helper : helpers_) {
    MutexLock held(helper->lock);
    helper->ending = true;
    helper->changed.notify_all();
    while (!helper->done) helper->changed.wait(helper->lock);
    out_of_memory = out_of_memory || helper->out_of_memory;
  }
  helpers_.clear();
  batch_ = std::string();
  if (out_of_memory) throw std::bad_alloc();
}

bool ListedPaths::names(std::string_view path) {
  if (!any_) return false;
  settle();
  const std::string_view key = path_key(path);
  // The walk meets the files in the list's order, mostly: in the part of the file named last,
  // or once a batch is through, in the next one.
  const std::size_t parts = parts_.size();
  for (std::size_t i = 0; i < std::min<std::size_t>(parts, 2); ++i) {
    const std::size_t part = (part_ + i) % parts;
    if (!parts_[part]->empty() && parts_[part]->is_next(key)) {
      part_ = part;
      ++matched_;
      return true;
    }
  }
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t part = (part_ + i) % parts;
    if (!parts_[part]->empty() && parts_[part]->names(key)) {
      part_ = part;
      ++matched_;
      return true;
    }
  }
  return false;
}

}  // namespace vordex
