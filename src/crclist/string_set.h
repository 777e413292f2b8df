// A set of byte strings kept in one arena of blocks and found by open addressing: a table slot
// of eight bytes and the string's own bytes per member, where a node-based set spends a node,
// an allocation and a string header on each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vordex {

class StringSet {
 public:
  // Where `key` is kept (stable for the set's life), inserting it unless it is a member.
  std::uint64_t insert(std::string_view key);
  // Inserts `key` unless it is a member, in its turn among the next few: the fastest way in.
  void add(std::string_view key);
  // Where `key` is kept, when it is a member.
  std::optional<std::uint64_t> find(std::string_view key);
  // Whether `key` is a member, looked for first in the string kept right after `last` (where the
  // one asked for before was found, or BEFORE_FIRST): members asked for in the order they were
  // added cost no hash and no look at the table. `last` becomes where a copy of `key` is kept.
  bool contains_in_turn(std::string_view key, std::uint64_t& last);
  // Whether `key` is the string kept right after `last`, which then becomes its place.
  bool is_next(std::string_view key, std::uint64_t& last) const;
  static constexpr std::uint64_t BEFORE_FIRST = ~std::uint64_t{0};
  // Makes room for `members` in all without growing on the way: the table found again as it
  // doubles costs as much as the adds themselves.
  void reserve(std::size_t members);
  // Its members, once those added are in their turn.
  std::size_t size() {
    settle_pending();
    return count_;
  }
  bool empty() const { return count_ + pending_count_ == 0; }

  // A block of the arena; a string longer than this gets a block of its own.
  static constexpr std::size_t BLOCK = std::size_t{1} << 20;
  // The table doubles up to this many slots (8 MiB), and grows by a quarter beyond, and
  // after room was made with reserve.
  static constexpr std::size_t DOUBLED = std::size_t{1} << 20;
  // The strings added whose slots are still being fetched.
  static constexpr std::size_t AHEAD = 16;

 private:
  struct Pending {
    std::uint64_t hash, place;  // a string kept in the arena, not yet in the table
  };
  std::string_view at(std::uint64_t place) const;
  // The place of the string kept after the one at `place` (or the first, for BEFORE_FIRST).
  std::optional<std::uint64_t> after(std::uint64_t place) const;
  std::uint64_t keep(std::string_view key);
  // Grows the table, when it would be more than 4/5 full with one more.
  void make_room();
  // Makes the table `slots` long, every member found again in the arena.
  void rebuild(std::size_t slots);
  std::size_t home(std::uint64_t hash) const;
  // The slot `key` is in, or the empty slot where it belongs.
  std::size_t slot_of(std::string_view key, std::uint64_t hash) const;
  void queue(const Pending& kept);
  void settle(const Pending& kept);
  void settle_pending();

  std::vector<std::uint64_t> slots_;  // 0: empty; else the place in the arena and a tag of the hash
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    std::size_t used;  // the strings are in its first `used` bytes
  };
  std::vector<Block> blocks_;
  std::size_t count_ = 0;  // strings in the table
  bool reserved_ = false;  // the table was made for the members expected (reserve)
  Pending pending_[AHEAD] = {};
  std::size_t pending_first_ = 0, pending_count_ = 0;
};

}  // namespace vordex
