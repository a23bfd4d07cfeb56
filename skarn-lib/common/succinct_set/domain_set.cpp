#include "skarn-lib/common/succinct_set/domain_set.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#if defined(__BMI2__)
#include <immintrin.h>
#endif

namespace skarn {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Position of the k-th set bit of a word (k counted from 0, k < popcount).
unsigned select_in_word(uint64_t word, unsigned k) {
#if defined(__BMI2__)
  return static_cast<unsigned>(std::countr_zero(_pdep_u64(uint64_t{1} << k, word)));
#else
  unsigned base = 0;
  for (;;) {
    auto ones = static_cast<unsigned>(std::popcount(word & 0xff));
    if (k < ones) break;
    k -= ones;
    word >>= 8;
    base += 8;
  }
  for (; k > 0; --k) word &= word - 1;
  return base + static_cast<unsigned>(std::countr_zero(word));
#endif
}

void set_bit(std::vector<uint64_t>& bitmap, size_t i) {
  if (i / 64 >= bitmap.size()) bitmap.resize(i / 64 + 1, 0);
  bitmap[i / 64] |= uint64_t{1} << (i % 64);
}

// The wildcard cursors of a lookup: a few inline, more on the heap (a host
// only pushes one per "*" label it passes).
class CursorStack {
 public:
  struct Cursor {
    size_t position;
    size_t index;
  };
  void push(Cursor c) {
    if (size_ < kInline) {
      inline_[size_] = c;
    } else {
      heap_.push_back(c);
    }
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  Cursor pop() {
    --size_;
    if (size_ < kInline) return inline_[size_];
    Cursor c = heap_.back();
    heap_.pop_back();
    return c;
  }

 private:
  static constexpr size_t kInline = 8;
  Cursor inline_[kInline];
  size_t size_ = 0;
  std::vector<Cursor> heap_;
};

}  // namespace

DomainSet DomainSet::from_patterns(std::vector<std::string> patterns) {
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (std::string& pattern : patterns) {
    if (pattern.empty()) continue;
    std::reverse(pattern.begin(), pattern.end());
    keys.push_back(std::move(pattern));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  DomainSet set;
  if (keys.empty()) return set;

  struct Range {
    size_t start, end, column;
  };
  std::vector<Range> queue{{0, keys.size(), 0}};
  size_t position = 0;
  for (size_t q = 0; q < queue.size(); ++q) {
    Range range = queue[q];
    if (keys[range.start].size() == range.column) {
      set_bit(set.leaves_, q);
      ++range.start;
    }
    for (size_t group = range.start; group < range.end;) {
      char c = keys[group][range.column];
      size_t next = group + 1;
      while (next < range.end && keys[next][range.column] == c) ++next;
      queue.push_back({group, next, range.column + 1});
      set.labels_.push_back(c);
      ++position;  // a 0 bit: the bitmap grows with zero words
      group = next;
    }
    set_bit(set.label_bitmap_, position);
    ++position;
  }
  set.leaves_.resize((queue.size() + 63) / 64, 0);
  set.build_indexes();
  return set;
}

DomainSet DomainSet::from_arrays(std::vector<uint64_t> leaves, std::vector<uint64_t> label_bitmap,
                                 std::string labels) {
  DomainSet set;
  set.leaves_ = std::move(leaves);
  set.label_bitmap_ = std::move(label_bitmap);
  set.labels_ = std::move(labels);
  set.build_indexes();
  return set;
}

void DomainSet::build_indexes() {
  ranks_.assign(label_bitmap_.size() + 1, 0);
  selects_.clear();
  uint32_t ones = 0;
  for (size_t w = 0; w < label_bitmap_.size(); ++w) {
    uint64_t word = label_bitmap_[w];
    // Every 1 bit whose running count is a multiple of 64 is indexed.
    while (word != 0) {
      if (ones % 64 == 0) selects_.push_back(static_cast<uint32_t>(w * 64 + std::countr_zero(word)));
      word &= word - 1;
      ++ones;
    }
    ranks_[w + 1] = ones;
  }
}

size_t DomainSet::memory_bytes() const {
  return leaves_.capacity() * 8 + label_bitmap_.capacity() * 8 + labels_.capacity() + ranks_.capacity() * 4 +
         selects_.capacity() * 4 + sizeof(*this);
}

bool DomainSet::leaf(size_t node) const {
  return node / 64 < leaves_.size() && (leaves_[node / 64] >> (node % 64) & 1) != 0;
}

bool DomainSet::bit(size_t position) const {
  // Past the end reads as a node's end bit, so a scan of damaged arrays
  // stops there.
  if (position / 64 >= label_bitmap_.size()) return true;
  return (label_bitmap_[position / 64] >> (position % 64) & 1) != 0;
}

size_t DomainSet::count_zeros(size_t position) const {
  size_t word = position / 64;
  if (word >= label_bitmap_.size()) return position - ranks_.back();
  uint64_t below = label_bitmap_[word] & ((uint64_t{1} << (position % 64)) - 1);
  return position - ranks_[word] - static_cast<size_t>(std::popcount(below));
}

size_t DomainSet::select_one(size_t k) const {
  if (k / 64 >= selects_.size()) return kNone;
  size_t word = selects_[k / 64] / 64;
  size_t remaining = k - ranks_[word];
  for (; word < label_bitmap_.size(); ++word) {
    auto ones = static_cast<size_t>(std::popcount(label_bitmap_[word]));
    if (remaining < ones) return word * 64 + select_in_word(label_bitmap_[word], static_cast<unsigned>(remaining));
    remaining -= ones;
  }
  return kNone;
}

size_t DomainSet::first_label(size_t node) const {
  if (node == 0) return 0;
  size_t end_of_previous = select_one(node - 1);
  return end_of_previous == kNone ? kNone : end_of_previous + 1;
}

bool DomainSet::contains(std::string_view host) const {
  if (labels_.empty()) return false;
  const size_t length = host.size();
  // The key is the host reversed and lowered, read in place.
  auto key = [&](size_t i) { return lower_ascii(host[length - 1 - i]); };

  size_t node = 0;
  size_t position = 0;
  size_t i = 0;
  CursorStack wildcards;

  while (i < length) {
    const char c = key(i);
    bool descend = false;
    while (!descend) {
      if (position == kNone) return false;
      if (!bit(position)) {
        size_t index = position - node;
        if (index >= labels_.size()) return false;
        char label = labels_[index];
        if (label == '+') return true;
        if (label == '*') wildcards.push({position, i});
        if (label == c) {
          descend = true;
        } else {
          ++position;
        }
        continue;
      }
      // No label of this node fits: resume after the latest "*", which
      // takes the key up to its next "." as its one label.
      bool resumed = false;
      while (!resumed) {
        if (wildcards.empty()) return false;
        CursorStack::Cursor cursor = wildcards.pop();
        size_t next = count_zeros(cursor.position + 1);
        size_t j = cursor.index;
        while (j < length && key(j) != '.') ++j;
        if (j == length) {
          if (leaf(next)) return true;
          continue;
        }
        size_t p = first_label(next);
        if (p == kNone) continue;
        for (; !bit(p); ++p) {
          size_t index = p - next;
          if (index >= labels_.size()) break;
          if (labels_[index] == '.') {
            node = next;
            position = p;
            i = j;
            resumed = true;
            break;
          }
        }
        // Without a "." below this "*" an earlier "*" may still cover the
        // host, so the search goes on with it.
      }
      break;
    }
    if (!descend) continue;  // resumed at a "." label: scan again for key(i)
    node = count_zeros(position + 1);
    position = first_label(node);
    ++i;
  }
  return leaf(node);
}

}  // namespace skarn
