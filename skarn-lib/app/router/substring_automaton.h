#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn::app::router {

// The states and failure links of an Aho-Corasick automaton over bytes:
// a text is read once, and after each byte the state stands for the
// longest suffix of what was read that begins some added text. What a
// state means (the rules ending there) is kept by the user, in vectors
// indexed by state; state 0 is the root, the empty text.
class SubstringAutomaton {
 public:
  // The state at which `text` ends, created on first sight. Only before
  // finish().
  uint32_t add(std::string_view text);
  // Sets the failure links and packs the edges. Returns every state but the
  // root in breadth-first order, so that a state comes after the state its
  // failure link names: a user folds per-state data down the links in that
  // order.
  std::vector<uint32_t> finish();

  // The state after reading `c` in `state`. Only after finish().
  uint32_t step(uint32_t state, unsigned char c) const;
  // The state of the longest proper suffix of `state`'s text that is a state.
  uint32_t fail(uint32_t state) const { return states_[state].fail; }
  std::size_t size() const { return states_.size(); }

 private:
  struct State {
    uint32_t fail = 0;
    uint32_t edges_begin = 0;
    uint32_t edges_end = 0;
  };
  // The edge of `state` on `c`, 0: none.
  uint32_t edge(uint32_t state, unsigned char c) const;

  std::vector<State> states_{State{}};
  std::vector<std::pair<unsigned char, uint32_t>> edges_;  // per state, sorted by byte
  std::array<uint32_t, 256> root_{};                        // the root's edges, 0: none
  std::vector<std::vector<std::pair<unsigned char, uint32_t>>> building_{{}};
};

}  // namespace skarn::app::router
