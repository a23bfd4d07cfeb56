/*
 * Turns the learning of a smart group into a YAML node tree and back, and hands that tree to the
 * profile cache under the group's name. Saving encodes penalties and site statistics as two nested
 * maps; loading checks the shape of each part before copying it. Decoding is all or nothing: one
 * bad entry drops the whole state, so a caller gets a full copy or none. The key strings appear in
 * both directions and must stay the same on both sides.
 */
#include "skarn-lib/app/outbound/smart_stats_cache.h"

#include "skarn-lib/common/log.h"

namespace skarn::app::outbound {

namespace {

using config::yaml::Node;
using proxy::group::ProxyPenalty;
using proxy::group::SiteStats;
using proxy::group::SmartStateData;

constexpr const char* kSmartCacheLog = "skarn::app::outbound::smart_stats";

Node key(const std::string& text) { return Node::string(text); }

Node encode_site(const SiteStats& site) {
  Node out = Node::mapping();
  Node delays = Node::sequence();
  for (double delay : site.delay_history) delays.push_back(Node::floating(delay));
  Node outcomes = Node::sequence();
  for (bool outcome : site.success_history) outcomes.push_back(Node::boolean(outcome));
  out.insert(key("delay_history"), std::move(delays));
  out.insert(key("success_history"), std::move(outcomes));
  out.insert(key("last_attempt_secs"), Node::unsigned_integer(site.last_attempt_secs));
  return out;
}

// A missing key arrives here as a null node and gives none, the same as a value that is not an
// integer, so callers need one check for both.
std::optional<std::uint64_t> seconds_of(const Node* node) {
  if (!node || !node->untagged().is_int()) return std::nullopt;
  return node->untagged().as_u64();
}

std::optional<SiteStats> decode_site(const Node& node) {
  if (!node.is_mapping()) return std::nullopt;
  const Node* delays = node.find("delay_history");
  const Node* outcomes = node.find("success_history");
  auto last = seconds_of(node.find("last_attempt_secs"));
  // Both histories must be present as sequences, but may be empty: a site without samples still
  // decodes.
  if (!delays || !delays->is_sequence() || !outcomes || !outcomes->is_sequence() || !last) return std::nullopt;
  SiteStats site;
  for (const auto& delay : delays->items()) {
    if (!delay.is_number()) return std::nullopt;
    site.delay_history.push_back(delay.as_double());
  }
  for (const auto& outcome : outcomes->items()) {
    if (!outcome.is_bool()) return std::nullopt;
    site.success_history.push_back(outcome.as_bool());
  }
  site.last_attempt_secs = *last;
  return site;
}

}  // namespace

Node encode_smart_stats(const SmartStateData& data) {
  Node penalties = Node::mapping();
  for (const auto& [member, penalty] : data.penalty) {
    Node entry = Node::mapping();
    entry.insert(key("value"), Node::floating(penalty.value));
    entry.insert(key("last_update_secs"), Node::unsigned_integer(penalty.last_update_secs));
    penalties.insert(key(member), std::move(entry));
  }
  Node members = Node::mapping();
  for (const auto& [member, sites] : data.site_stats) {
    Node by_site = Node::mapping();
    for (const auto& [site, stats] : sites) by_site.insert(key(site), encode_site(stats));
    members.insert(key(member), std::move(by_site));
  }
  Node out = Node::mapping();
  out.insert(key("penalty"), std::move(penalties));
  out.insert(key("site_stats"), std::move(members));
  return out;
}

std::optional<SmartStateData> decode_smart_stats(const Node& node) {
  // Returns nullopt itself, so each check can warn and leave in one statement; the partly filled
  // data is dropped with it.
  auto malformed = [](const char* what) {
    log::warn(kSmartCacheLog, "stored smart stats are malformed ({}), starting afresh", what);
    return std::nullopt;
  };
  if (!node.is_mapping()) return malformed("not a map");
  const Node* penalties = node.find("penalty");
  const Node* members = node.find("site_stats");
  if (!penalties || !penalties->is_mapping()) return malformed("penalty");
  if (!members || !members->is_mapping()) return malformed("site_stats");
  SmartStateData data;
  for (const auto& [member, entry] : penalties->entries()) {
    const Node* value = entry.find("value");
    auto last = seconds_of(entry.find("last_update_secs"));
    // The null test on value must stand before is_number, which is called through the pointer.
    if (!member.is_string() || !value || !value->is_number() || !last) return malformed("penalty");
    data.penalty[member.text()] = ProxyPenalty{value->as_double(), *last};
  }
  for (const auto& [member, sites] : members->entries()) {
    if (!member.is_string() || !sites.is_mapping()) return malformed("site_stats");
    // The member's map is created before its sites are read, so a member with no sites survives a
    // save and load as an empty map.
    auto& out = data.site_stats[member.text()];
    for (const auto& [site, stats] : sites.entries()) {
      auto decoded = decode_site(stats);
      if (!site.is_string() || !decoded) return malformed("site_stats");
      out[site.text()] = std::move(*decoded);
    }
  }
  return data;
}

std::optional<SmartStateData> CacheSmartStats::load(const std::string& group) {
  auto stored = cache_->get_smart_stats(group);
  // A group with nothing stored is no error: it gives none without the warning that a malformed
  // tree logs.
  if (!stored) return std::nullopt;
  return decode_smart_stats(*stored);
}

void CacheSmartStats::save(const std::string& group, SmartStateData data) {
  cache_->set_smart_stats(group, encode_smart_stats(data));
}

}  // namespace skarn::app::outbound
