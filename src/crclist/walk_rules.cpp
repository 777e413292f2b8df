#include "crclist/walk_rules.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vordex {
namespace {

// The character at `at`: its code point, or a byte that starts no valid UTF-8 sequence as
// itself, and how many bytes it takes.
struct Character {
  std::uint32_t value;
  std::size_t size;
};

Character character_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t size = lead < 0x80             ? 1
                           : (lead & 0xE0) == 0xC0 ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                           : (lead & 0xF8) == 0xF0 ? 4
                                                   : 0;
  if (size <= 1 || at + size > text.size()) return {lead, 1};
  std::uint32_t value = lead & (0x7Fu >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1};
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  }
  return {value, size};
}

std::uint32_t folded(std::uint32_t c, bool fold_case) { return fold_case && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// One step of a pattern.
struct Step {
  enum class Kind { one, any_one, set, run, any_run } kind;
  std::size_t at, size;  // one: the character's bytes in the pattern; set: what is inside [ ]
  bool negated = false;
};

// The pattern as steps; a `[` with no `]` to close it is a character of its own.
std::vector<Step> steps_of(std::string_view pattern) {
  std::vector<Step> steps;
  for (std::size_t at = 0; at < pattern.size();) {
    const char c = pattern[at];
    if (c == '*') {
      const bool any = at + 1 < pattern.size() && pattern[at + 1] == '*';
      // Runs next to one another are one run, the widest of them.
      const Step::Kind kind = any ? Step::Kind::any_run : Step::Kind::run;
      if (!steps.empty() && (steps.back().kind == Step::Kind::run || steps.back().kind == Step::Kind::any_run)) {
        if (any) steps.back().kind = kind;
      } else {
        steps.push_back({kind, at, 0});
      }
      at += any ? 2 : 1;
      continue;
    }
    if (c == '?') {
      steps.push_back({Step::Kind::any_one, at, 1});
      ++at;
      continue;
    }
    if (c == '[') {
      std::size_t inside = at + 1;
      const bool negated = inside < pattern.size() && (pattern[inside] == '!' || pattern[inside] == '^');
      if (negated) ++inside;
      // A `]` first is one of the set.
      std::size_t close = inside + (inside < pattern.size() && pattern[inside] == ']' ? 1 : 0);
      while (close < pattern.size() && pattern[close] != ']') ++close;
      if (close < pattern.size()) {
        steps.push_back({Step::Kind::set, inside, close - inside, negated});
        at = close + 1;
        continue;
      }
    }
    if (c == '\\' && at + 1 < pattern.size()) ++at;
    const std::size_t size = character_at(pattern, at).size;
    steps.push_back({Step::Kind::one, at, size});
    at += size;
  }
  return steps;
}

bool in_set(std::string_view set, std::uint32_t c, bool fold_case) {
  c = folded(c, fold_case);
  for (std::size_t at = 0; at < set.size();) {
    const Character first = character_at(set, at);
    at += first.size;
    std::uint32_t low = folded(first.value, fold_case), high = low;
    if (at + 1 < set.size() && set[at] == '-') {
      const Character last = character_at(set, at + 1);
      at += 1 + last.size;
      high = folded(last.value, fold_case);
    }
    if (c >= low && c <= high) return true;
  }
  return false;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text, bool fold_case) {
  // The positions of text that the steps so far can end at, one step at a time: time in the
  // product of the lengths, whatever the pattern, where trying each way a run may go could
  // take time exponential in the runs.
  const std::vector<Step> steps = steps_of(pattern);
  std::string at(text.size() + 1, '\0'), next(text.size() + 1, '\0');
  at.front() = 1;
  for (const Step& step : steps) {
    std::fill(next.begin(), next.end(), '\0');
    bool any = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (!at[i]) continue;
      if (step.kind == Step::Kind::run || step.kind == Step::Kind::any_run) {
        // Every position from here on, up to a separator for a run that stays in a component.
        for (std::size_t j = i; j <= text.size(); ++j) {
          if (next[j]) break;  // marked from an earlier position, and so is what follows
          next[j] = 1;
          any = true;
          if (j == text.size() || (step.kind == Step::Kind::run && text[j] == '/')) break;
        }
        continue;
      }
      if (i == text.size()) continue;
      const Character c = character_at(text, i);
      bool takes = false;
      if (step.kind == Step::Kind::one) {
        const Character p = character_at(pattern, step.at);
        takes = p.size == c.size ? folded(p.value, fold_case) == folded(c.value, fold_case) : false;
      } else if (step.kind == Step::Kind::any_one) {
        takes = text[i] != '/';
      } else {
        takes = text[i] != '/' && in_set(pattern.substr(step.at, step.size), c.value, fold_case) != step.negated;
      }
      if (takes) {
        next[i + c.size] = 1;
        any = true;
      }
    }
    if (!any) return false;
    at.swap(next);
  }
  return at[text.size()] != 0;
}

bool matches_directories_only(std::string_view pattern) { return pattern.size() > 1 && pattern.back() == '/'; }

bool excluded(const WalkRules& rules, std::string_view path, bool is_directory, bool fold_case) {
  for (std::string_view pattern : rules.excludes) {
    if (matches_directories_only(pattern)) {
      if (!is_directory) continue;
      pattern.remove_suffix(1);
    }
    if (pattern.empty()) continue;
    if (pattern.front() == '/') {
      if (glob_matches(pattern.substr(1), path, fold_case)) return true;
      continue;
    }
    if (pattern.find('/') == std::string_view::npos) {
      const std::size_t slash = path.rfind('/');
      if (glob_matches(pattern, slash == std::string_view::npos ? path : path.substr(slash + 1), fold_case))
        return true;
      continue;
    }
    // Any run of the last components: the whole path, or what follows each separator.
    for (std::size_t from = 0;;) {
      if (glob_matches(pattern, path.substr(from), fold_case)) return true;
      const std::size_t slash = path.find('/', from);
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
  }
  return false;
}

}  // namespace vordex
