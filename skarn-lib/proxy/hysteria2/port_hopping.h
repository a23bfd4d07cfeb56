#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace skarn::proxy::hysteria2 {

struct PortRange {
  uint16_t start = 0;
  uint16_t end = 0;  // inclusive; below start: contributes no port
  bool exhausted = false;

  size_t size() const { return end < start ? 0 : size_t(end) - start + 1; }
};

// The server ports a Hysteria2 outbound hops between: the entry's port,
// then single ports, then ranges, in the order the profile lists them.
struct PortHopping {
  uint16_t base = 0;
  std::vector<uint16_t> singles;
  std::vector<PortRange> ranges;

  size_t candidate_count() const {
    size_t n = 1 + singles.size();
    for (const auto& r : ranges) n += r.exhausted ? 0 : r.size();
    return n;
  }

  // The port of a candidate index below candidate_count(): 0 is the base
  // port, then the singles, then the ports of the ranges not exhausted.
  uint16_t pick(size_t index) const {
    if (index == 0) return base;
    index -= 1;
    if (index < singles.size()) return singles[index];
    index -= singles.size();
    for (const auto& r : ranges) {
      if (r.exhausted) continue;
      if (index < r.size()) return uint16_t(r.start + index);
      index -= r.size();
    }
    return base;
  }

  // One hop: a port drawn uniformly from the candidates.
  template <typename Rng>
  uint16_t draw(Rng& rng) const {
    std::uniform_int_distribution<size_t> index(0, candidate_count() - 1);
    return pick(index(rng));
  }
};

}  // namespace skarn::proxy::hysteria2
