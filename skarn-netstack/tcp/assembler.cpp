/*
 * Keeps a sorted array of byte ranges that neither overlap nor touch. add() restores that order by
 * merging, and advance() relies on it when it rebases the ranges.
 */
#include "skarn-netstack/tcp/assembler.h"

#include <algorithm>

namespace skarn::netstack::tcp {

bool Assembler::add(size_t offset, size_t len) {
  if (len == 0) return true;
  size_t start = offset, end = offset + len;
  // Find the first range that ends at or after `start`.
  size_t i = 0;
  while (i < count_ && ranges_[i].end < start) ++i;
  // Merge every range overlapping or touching [start, end).
  size_t j = i;
  while (j < count_ && ranges_[j].start <= end) {
    start = std::min(start, ranges_[j].start);
    end = std::max(end, ranges_[j].end);
    ++j;
  }
  size_t merged = j - i;
  if (merged == 0) {
    // Refused before anything is changed, so the ranges already held stay intact.
    if (count_ == kMaxRanges) return false;
    std::move_backward(ranges_.begin() + i, ranges_.begin() + count_, ranges_.begin() + count_ + 1);
    ++count_;
  } else if (merged > 1) {
    // Closes the gap the merge left: with i = 0, j = 2 and three ranges, range 2 moves to slot 1
    // and two remain.
    std::move(ranges_.begin() + j, ranges_.begin() + count_, ranges_.begin() + i + 1);
    count_ -= merged - 1;
  }
  ranges_[i] = {start, end};
  return true;
}

size_t Assembler::advance(size_t n) {
  size_t extra = 0;
  size_t keep = 0;
  for (size_t i = 0; i < count_; ++i) {
    Range r = ranges_[i];
    if (r.start <= n) {
      if (r.end > n) extra = std::max(extra, r.end - n);
      continue;
    }
    ranges_[keep++] = r;
  }
  count_ = keep;
  // Ranges left here start beyond n + extra, because touching ones were merged, so the subtraction
  // cannot wrap.
  size_t shift = n + extra;
  for (size_t i = 0; i < count_; ++i) {
    ranges_[i].start -= shift;
    ranges_[i].end -= shift;
  }
  return extra;
}

}  // namespace skarn::netstack::tcp
