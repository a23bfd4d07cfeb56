#include "skarn-lib/common/succinct_set/domain_set.h"

#include "skarn-lib/common/utils/ascii.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace skarn {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The clones' resolver runs while the loader relocates the program, before
// ThreadSanitizer's runtime is up; instrumented, it crashes every program
// that links the set, so the TSan build keeps the one plain version.
#if defined(__x86_64__) && !defined(__POPCNT__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SKARN_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define SKARN_POPCNT_CLONES
#endif

// Position of the k-th set bit of a word (k counted from 0, k < popcount).
inline unsigned select_in_word(uint64_t word, unsigned k) {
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
}

// Scans the labels of a node: the index of the first label that is "+" or
// `c`, or `count` when there is none; `star` gets the index of a "*" label
// before or at that point, or `count`. Sixteen labels at a time where the
// CPU compares bytes in vectors.
inline size_t scan_labels(const char* labels, size_t count, char c, size_t& star) {
  star = count;
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i want_c = _mm_set1_epi8(c);
  const __m128i want_plus = _mm_set1_epi8('+');
  const __m128i want_star = _mm_set1_epi8('*');
  for (; k + 16 <= count; k += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + k));
    auto stops = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, want_c), _mm_cmpeq_epi8(chunk, want_plus))));
    auto stars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, want_star)));
    if (stops != 0) {
      size_t at = k + static_cast<size_t>(std::countr_zero(stops));
      if (stars != 0 && k + static_cast<size_t>(std::countr_zero(stars)) <= at) {
        star = k + static_cast<size_t>(std::countr_zero(stars));
      }
      return at;
    }
    if (stars != 0) star = k + static_cast<size_t>(std::countr_zero(stars));
  }
#endif
  for (; k < count; ++k) {
    const char label = labels[k];
    if (label == '*') star = k;
    if (label == '+' || label == c) return k;
  }
  return count;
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
  for (std::string& pattern : patterns) std::reverse(pattern.begin(), pattern.end());
  return from_keys(std::move(patterns));
}

DomainSet DomainSet::from_keys(std::vector<std::string> keys) {
  keys.erase(std::remove_if(keys.begin(), keys.end(), [](const std::string& k) { return k.empty(); }), keys.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  DomainSet set;
  if (keys.empty()) return set;

  // Breadth-first, one level at a time: node q covers the keys [start, end)
  // that share their first `column` bytes (the column is the level).
  struct Range {
    size_t start, end;
  };
  std::vector<Range> level{{0, keys.size()}}, next;
  size_t node = 0;
  size_t position = 0;
  for (size_t column = 0; !level.empty(); ++column) {
    next.clear();
    for (Range range : level) {
      if (keys[range.start].size() == column) {
        set_bit(set.leaves_, node);
        ++range.start;
      }
      for (size_t group = range.start; group < range.end;) {
        char c = keys[group][column];
        size_t end = group + 1;
        while (end < range.end && keys[end][column] == c) ++end;
        next.push_back({group, end});
        set.labels_.push_back(c);
        ++position;  // a 0 bit: the bitmap grows with zero words
        group = end;
      }
      set_bit(set.label_bitmap_, position);
      ++position;
      ++node;
    }
    std::swap(level, next);
  }
  set.leaves_.resize((node + 63) / 64, 0);
  set.leaves_.shrink_to_fit();
  set.label_bitmap_.shrink_to_fit();
  set.labels_.shrink_to_fit();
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

inline bool DomainSet::leaf(size_t node) const {
  return node / 64 < leaves_.size() && (leaves_[node / 64] >> (node % 64) & 1) != 0;
}

inline bool DomainSet::bit(size_t position) const {
  // Past the end reads as a node's end bit, so a scan of damaged arrays
  // stops there.
  if (position / 64 >= label_bitmap_.size()) return true;
  return (label_bitmap_[position / 64] >> (position % 64) & 1) != 0;
}

inline size_t DomainSet::count_zeros(size_t position) const {
  size_t word = position / 64;
  if (word >= label_bitmap_.size()) return position - ranks_.back();
  uint64_t below = label_bitmap_[word] & ((uint64_t{1} << (position % 64)) - 1);
  return position - ranks_[word] - static_cast<size_t>(std::popcount(below));
}

inline size_t DomainSet::select_one(size_t k) const {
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

inline size_t DomainSet::first_label(size_t node) const {
  if (node == 0) return 0;
  size_t end_of_previous = select_one(node - 1);
  return end_of_previous == kNone ? kNone : end_of_previous + 1;
}

inline size_t DomainSet::next_one(size_t position) const {
  size_t word = position / 64;
  if (word >= label_bitmap_.size()) return kNone;
  uint64_t bits = label_bitmap_[word] & (~uint64_t{0} << (position % 64));
  while (bits == 0) {
    if (++word >= label_bitmap_.size()) return kNone;
    bits = label_bitmap_[word];
  }
  return word * 64 + static_cast<size_t>(std::countr_zero(bits));
}

// Lookups are popcounts and word scans: CPUs with a popcount instruction
// get a copy that uses it.
SKARN_POPCNT_CLONES bool DomainSet::contains(std::string_view host) const {
  if (labels_.empty()) return false;
  const size_t length = host.size();
  // The key is the host reversed and lowered, read in place.
  auto key = [&](size_t i) { return utils::lower_ascii(host[length - 1 - i]); };
  const size_t bits = label_bitmap_.size() * 64;

  size_t node = 0;
  size_t position = 0;
  size_t i = 0;
  CursorStack wildcards;

  while (i < length) {
    const char c = key(i);
    // The labels of the node from `position` up to its end bit. A node
    // whose labels would run past the label bytes (damaged arrays) is read
    // as far as they go, and the lookup fails there.
    size_t end = next_one(position);
    if (end == kNone) end = bits;
    if (position < node || position - node >= labels_.size()) return false;
    const char* base = labels_.data() + (position - node);
    size_t count = end - position;
    bool cut = false;
    if (count > labels_.size() - (position - node)) {
      count = labels_.size() - (position - node);
      cut = true;
    }
    size_t star = count;
    size_t stop = scan_labels(base, count, c, star);
    if (star < count) wildcards.push({position + star, i});
    if (stop < count) {
      if (base[stop] == '+') return true;
      // All bits of this node before the label are 0 and `node` 1 bits
      // precede it, so the child's number is the count of 0 bits up to
      // and including the label.
      node = position + stop + 1 - node;
      position = first_label(node);
      if (position == kNone) return false;
      ++i;
      continue;
    }
    if (cut) return false;

    // No label fits: resume after the latest "*", which takes the key up
    // to its next "." as its one label.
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
      if (p == kNone || p < next) continue;
      size_t next_end = next_one(p);
      if (next_end == kNone) next_end = bits;
      for (; p < next_end && p - next < labels_.size(); ++p) {
        if (labels_[p - next] == '.') {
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
  }
  return leaf(node);
}

}  // namespace skarn
