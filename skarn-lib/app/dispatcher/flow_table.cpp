/*
 * Keeps upload and download totals per flow key in a hash map. Recording goes through entry(),
 * which creates what is missing, and stamps the entry from a table-wide counter. prune() weighs
 * that stamp against the entry's report mark to choose what goes first; recording never calls it,
 * so the map can outgrow the limit between calls.
 */
#include "skarn-lib/app/dispatcher/flow_table.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace skarn::app::dispatcher {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  // Unsigned addition wraps, so a sum below `a` means overflow.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(key.signing_identifier);
  auto mix = [&seed](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(h(key.executable_path));
  for (const auto& hop : key.chain) mix(h(hop));
  mix(key.chain.size());
  return seed;
}

FlowEntry& FlowTable::entry(const FlowKey& key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  FlowEntry e;
  e.insertion = insertion_counter_++;
  return entries_.emplace(key, e).first->second;
}

const FlowEntry* FlowTable::find(const FlowKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

FlowEntry* FlowTable::find(const FlowKey& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void FlowTable::record_traffic(const FlowKey& key, std::uint64_t upload, std::uint64_t download) {
  std::uint64_t n = activity_counter_++;
  FlowEntry& e = entry(key);
  e.upload = saturating_add(e.upload, upload);
  e.download = saturating_add(e.download, download);
  // Stamps start at 1, so an entry with report mark 0 counts as unreported; a mark set to
  // activity_counter() now equals the stamp and counts as reported.
  e.activity = n + 1;
}

void FlowTable::prune(const FlowKeySet& live) {
  if (entries_.size() <= kPruneAbove) return;
  struct Candidate {
    const FlowKey* key;
    bool reported_stale;  // report mark < activity: active since last reported
    std::uint64_t activity;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, e] : entries_) {
    if (live.count(key)) continue;
    // The key pointers hold because the map stays unchanged until the erase loop below.
    candidates.push_back({&key, e.report_mark < e.activity, e.activity});
  }
  // Already reported and least recently active go first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.reported_stale != b.reported_stale) return !a.reported_stale;
    return a.activity < b.activity;
  });
  std::vector<FlowKey> doomed;
  std::size_t remaining = entries_.size();
  for (const auto& c : candidates) {
    // 2049 entries lose 513; with 2100 entries but 100 candidates, the loop runs out at 2000.
    if (remaining <= kPruneTo) break;
    doomed.push_back(*c.key);
    --remaining;
  }
  for (const auto& k : doomed) entries_.erase(k);
}

}  // namespace skarn::app::dispatcher
