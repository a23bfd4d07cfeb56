#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace skarn::netstack::tcp {

// Out-of-order byte ranges held beyond the next expected byte, as offsets
// from it. A bounded number of ranges; data that would need more is
// refused and the peer resends it.
class Assembler {
 public:
  static constexpr size_t kMaxRanges = 8;
  struct Range {
    size_t start;
    size_t end;
  };

  // Records [offset, offset+len). Returns false when it did not fit.
  bool add(size_t offset, size_t len);
  // After `n` in-order bytes arrived at offset 0: shifts every range down
  // by n, removes what became contiguous and returns how many further bytes
  // are now contiguous with them.
  size_t advance(size_t n);
  bool empty() const { return count_ == 0; }
  size_t count() const { return count_; }
  const Range& range(size_t i) const { return ranges_[i]; }
  void clear() { count_ = 0; }

 private:
  std::array<Range, kMaxRanges> ranges_{};
  size_t count_ = 0;
};

}  // namespace skarn::netstack::tcp
