#include "crclist/string_set.h"

#include <cstring>
#include <functional>

namespace vordex {
namespace {

// A slot holds a place in its low 40 bits and a tag of the hash's low bits in its high 24
// (the slot is found by its high ones): a tag that differs settles most probes without a look
// at the arena. The tag's low bit is always set, so no slot in use is 0.
constexpr int PLACE_BITS = 40;
constexpr std::uint64_t PLACE_MASK = (std::uint64_t{1} << PLACE_BITS) - 1;
constexpr int OFFSET_BITS = 20;  // a place: its block, then its offset in the block
static_assert(StringSet::BLOCK == std::size_t{1} << OFFSET_BITS);

std::uint64_t tag_of(std::uint64_t hash) { return (hash | 1) << PLACE_BITS; }

std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

// A string's length in front of its bytes, seven bits a byte, lowest first.
std::size_t length_bytes(std::size_t length) {
  std::size_t n = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

std::string_view StringSet::at(std::uint64_t place) const {
  const char* record = blocks_[place >> OFFSET_BITS].bytes.get() + (place & (BLOCK - 1));
  std::size_t length = 0;
  int shift = 0;
  for (;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*record++);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return {record, length};
}

std::optional<std::uint64_t> StringSet::after(std::uint64_t place) const {
  std::size_t block = 0, offset = 0;
  if (place != BEFORE_FIRST) {
    const std::string_view key = at(place);
    block = static_cast<std::size_t>(place >> OFFSET_BITS);
    offset = static_cast<std::size_t>(place & (BLOCK - 1)) + length_bytes(key.size()) + key.size();
  }
  // A block ends where its strings do: one that did not fit went to the next.
  for (; block < blocks_.size(); ++block, offset = 0)
    if (offset < blocks_[block].used) return (std::uint64_t{block} << OFFSET_BITS) | offset;
  return std::nullopt;
}

std::uint64_t StringSet::keep(std::string_view key) {
  const std::size_t need = length_bytes(key.size()) + key.size();
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
    const std::size_t length = need > BLOCK ? need : BLOCK;
    // Left as the system gives it: only the bytes of kept strings are ever read.
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(length), length, 0});
  }
  Block& block = blocks_.back();
  const std::uint64_t place = (std::uint64_t{blocks_.size() - 1} << OFFSET_BITS) | block.used;
  char* out = block.bytes.get() + block.used;
  std::size_t length = key.size();
  for (; length >= 0x80; length >>= 7) *out++ = static_cast<char>((length & 0x7f) | 0x80);
  *out++ = static_cast<char>(length);
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  block.used += need;
  return place;
}

std::size_t StringSet::home(std::uint64_t hash) const {
  // The table's size is any number, the hash's high bits scaled to it.
  const std::size_t slots = slots_.size();
  const std::uint64_t mixed = hash * 0x9e3779b97f4a7c15U;
  return slots <= (std::size_t{1} << 32) ? static_cast<std::size_t>(((mixed >> 32) * slots) >> 32)
                                         : static_cast<std::size_t>(mixed % slots);
}

std::size_t StringSet::slot_of(std::string_view key, std::uint64_t hash) const {
  const std::size_t slots = slots_.size();
  const std::uint64_t tag = tag_of(hash);
  for (std::size_t i = home(hash);; i = i + 1 == slots ? 0 : i + 1) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot & ~PLACE_MASK) == tag && at(slot & PLACE_MASK) == key) return i;
  }
}

void StringSet::settle(const Pending& kept) {
  const std::size_t i = slot_of(at(kept.place), kept.hash);
  // A string met twice leaves its second copy's bytes unused in the arena.
  if (slots_[i] != 0) return;
  slots_[i] = tag_of(kept.hash) | kept.place;
  ++count_;
}

void StringSet::queue(const Pending& kept) {
  // Its slot is fetched now and looked at some strings later, so that the misses of a table
  // far larger than the cache overlap instead of coming one after another.
  __builtin_prefetch(&slots_[home(kept.hash)]);
  if (pending_count_ == AHEAD) {
    settle(pending_[pending_first_]);
    pending_first_ = (pending_first_ + 1) % AHEAD;
    --pending_count_;
  }
  pending_[(pending_first_ + pending_count_) % AHEAD] = kept;
  ++pending_count_;
}

void StringSet::settle_pending() {
  for (; pending_count_ > 0; --pending_count_) {
    settle(pending_[pending_first_]);
    pending_first_ = (pending_first_ + 1) % AHEAD;
  }
}

void StringSet::make_room() {
  if ((count_ + pending_count_ + 1) * 5 <= slots_.size() * 4) return;
  // It doubles while it is small, so that a small set is found again seldom, and grows by a
  // quarter once its size is what a member costs, so that it is never less than 64% full. A
  // table made for the members expected is near its end when it fills: a quarter more.
  const std::size_t slots = slots_.size();
  rebuild(slots == 0 ? 64 : slots < DOUBLED && !reserved_ ? slots * 2 : slots + slots / 4);
}

void StringSet::reserve(std::size_t members) {
  if (members > (std::size_t{1} << PLACE_BITS)) return;  // more than a place can tell apart
  const std::size_t slots = members / 4 * 5 + members % 4 * 5 / 4 + 1;
  if (slots <= slots_.size()) return;
  rebuild(slots);
  reserved_ = true;
}

void StringSet::rebuild(std::size_t slots) {
  // The old table goes before the new one is made and the strings are found again in the
  // arena, so that a growth never holds both tables at once.
  settle_pending();
  slots_ = std::vector<std::uint64_t>();
  slots_.assign(slots, 0);
  count_ = 0;
  for (std::size_t block = 0; block < blocks_.size(); ++block) {
    for (std::size_t offset = 0; offset < blocks_[block].used;) {
      const std::uint64_t place = (std::uint64_t{block} << OFFSET_BITS) | offset;
      const std::string_view key = at(place);
      queue({hash_of(key), place});
      offset += length_bytes(key.size()) + key.size();
    }
  }
  settle_pending();
}

void StringSet::add(std::string_view key) {
  make_room();
  const std::uint64_t hash = hash_of(key);
  queue({hash, keep(key)});
}

std::uint64_t StringSet::insert(std::string_view key) {
  make_room();
  settle_pending();
  const std::uint64_t hash = hash_of(key);
  const std::size_t i = slot_of(key, hash);
  if (slots_[i] != 0) return slots_[i] & PLACE_MASK;
  const std::uint64_t place = keep(key);
  slots_[i] = tag_of(hash) | place;
  ++count_;
  return place;
}

std::optional<std::uint64_t> StringSet::find(std::string_view key) {
  settle_pending();
  if (slots_.empty()) return std::nullopt;
  const std::size_t i = slot_of(key, hash_of(key));
  if (slots_[i] == 0) return std::nullopt;
  return slots_[i] & PLACE_MASK;
}

bool StringSet::is_next(std::string_view key, std::uint64_t& last) const {
  // Every string of the arena is a member's: a second copy of one is kept too, though the table
  // holds the first. So a string there equal to `key` settles it.
  const std::optional<std::uint64_t> next = after(last);
  if (!next || at(*next) != key) return false;
  last = *next;
  return true;
}

bool StringSet::contains_in_turn(std::string_view key, std::uint64_t& last) {
  if (is_next(key, last)) return true;
  const std::optional<std::uint64_t> found = find(key);
  if (found) last = *found;
  return found.has_value();
}

}  // namespace vordex
