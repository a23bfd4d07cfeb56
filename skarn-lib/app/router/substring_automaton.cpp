/*
 * Builds a byte trie from the added texts and turns it into an automaton that falls back along
 * failure links where no edge fits. The calls go add() per text, finish() once, then step() per
 * input byte; finish() packs the edges into one array and drops the build lists that add() works
 * on. State 0 is both the root and the "no edge" answer, which is unambiguous because no edge
 * leads back to the root.
 */
#include "skarn-lib/app/router/substring_automaton.h"

#include <algorithm>
#include <cstddef>

namespace skarn::app::router {

uint32_t SubstringAutomaton::add(std::string_view text) {
  uint32_t state = 0;
  for (unsigned char c : text) {
    auto& edges = building_[state];
    auto found = std::find_if(edges.begin(), edges.end(), [c](const auto& e) { return e.first == c; });
    if (found != edges.end()) {
      state = found->second;
      continue;
    }
    const auto created = static_cast<uint32_t>(states_.size());
    states_.push_back(State{});
    building_.emplace_back();
    building_[state].emplace_back(c, created);
    state = created;
  }
  return state;
}

std::vector<uint32_t> SubstringAutomaton::finish() {
  edges_.clear();
  for (uint32_t s = 0; s < states_.size(); ++s) {
    auto& edges = building_[s];
    // edge() relies on this order to stop at the first larger byte.
    std::sort(edges.begin(), edges.end());
    states_[s].edges_begin = static_cast<uint32_t>(edges_.size());
    edges_.insert(edges_.end(), edges.begin(), edges.end());
    states_[s].edges_end = static_cast<uint32_t>(edges_.size());
  }
  root_.fill(0);
  for (const auto& [c, target] : building_[0]) root_[c] = target;
  // Breadth first: a state's link is found from its parent's, which is set.
  std::vector<uint32_t> order;
  order.reserve(states_.size() - 1);
  // First-level states keep link 0, as their only proper suffix is the empty text.
  for (const auto& [c, target] : building_[0]) order.push_back(target);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const uint32_t s = order[i];
    for (const auto& [c, target] : building_[s]) {
      uint32_t link = 0;
      // Follows the parent's links until a state has an edge on c. With "ab" then "b" added, the
      // states are a=1, ab=2, b=3; for 2 the walk starts at link 0 of state 1, finds the root's
      // edge to 3, and links 2 to 3.
      for (uint32_t f = states_[s].fail;;) {
        if (uint32_t n = edge(f, c); n != 0 && n != target) {
          link = n;
          break;
        }
        if (f == 0) break;
        f = states_[f].fail;
      }
      states_[target].fail = link;
      order.push_back(target);
    }
  }
  building_.clear();
  building_.shrink_to_fit();
  return order;
}

uint32_t SubstringAutomaton::edge(uint32_t state, unsigned char c) const {
  if (state == 0) return root_[c];
  const auto* begin = edges_.data() + states_[state].edges_begin;
  const auto* end = edges_.data() + states_[state].edges_end;
  for (const auto* e = begin; e != end; ++e) {
    if (e->first == c) return e->second;
    if (e->first > c) break;
  }
  return 0;
}

uint32_t SubstringAutomaton::step(uint32_t state, unsigned char c) const {
  for (;;) {
    if (uint32_t n = edge(state, c); n != 0) return n;
    if (state == 0) return 0;
    // Each link names a shorter suffix, so the loop reaches the root and ends.
    state = states_[state].fail;
  }
}

}  // namespace skarn::app::router
