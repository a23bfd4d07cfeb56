#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Traffic totals per application and proxy chain, kept beyond the life of
// single connections. Bounded: above 2048 entries it is pruned to 1536,
// never dropping the flows of live connections.
namespace skarn::app::dispatcher {

struct FlowKey {
  std::string signing_identifier;  // empty without a source application
  std::string executable_path;     // likewise
  std::vector<std::string> chain;

  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept;
};

using FlowKeySet = std::unordered_set<FlowKey, FlowKeyHash>;

struct FlowEntry {
  std::uint64_t upload = 0;    // stored (ended connections), saturating
  std::uint64_t download = 0;  // likewise
  std::uint64_t insertion = 0;  // creation order
  std::uint64_t activity = 0;   // activity number of the last recording
  std::uint64_t report_mark = 0;  // activity counter when telemetry last reported it
};

class FlowTable {
 public:
  static constexpr std::size_t kPruneAbove = 2048;
  static constexpr std::size_t kPruneTo = 1536;

  // Finds or creates the entry of `key`.
  FlowEntry& entry(const FlowKey& key);
  const FlowEntry* find(const FlowKey& key) const;
  FlowEntry* find(const FlowKey& key);
  // Adds traffic (saturating) and stamps the entry with a new activity number.
  void record_traffic(const FlowKey& key, std::uint64_t upload, std::uint64_t download);
  // Only above kPruneAbove: removes entries not in `live`, least recently
  // active and already reported first, until kPruneTo entries remain.
  void prune(const FlowKeySet& live);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t activity_counter() const { return activity_counter_; }
  const std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>& entries() const { return entries_; }

 private:
  std::unordered_map<FlowKey, FlowEntry, FlowKeyHash> entries_;
  std::uint64_t insertion_counter_ = 1;
  std::uint64_t activity_counter_ = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace skarn::app::dispatcher
