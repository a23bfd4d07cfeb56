/*
 * Encodes and decodes the nested records that larger formats embed: bypass policies, saved
 * selections and DNS settings. The read_ functions fetch a required field from an open
 * TaggedReader and pass its bytes or raw number to the matching decoder. Errors travel up through
 * KIT_TRY, so one bad entry fails the whole record and no partial value is returned.
 */
#include "kit/codecs/policy_fields.h"

namespace kit::fields {

Bytes encode_bypass_policy(const BypassPolicy& policy) {
  TaggedWriter w("CVBP", 1);
  // One field for each rule, in list order. The rule's kind is not stored: decoding works it out
  // again by parsing the destination.
  for (const auto& rule : policy.rules) {
    ByteWriter entry;
    entry.text32(rule.id);
    entry.text32(rule.destination);
    w.bytes(1, entry.bytes());
  }
  return w.take();
}

Result<BypassPolicy> decode_bypass_policy(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, "CVBP", 1));
  BypassPolicy policy;
  for (auto view : r.all(1)) {
    ByteReader in(view);
    auto id = in.text32();
    // The second text is read only if the first one was there, so a single test of destination
    // covers both. at_end then refuses leftover bytes.
    auto destination = id ? in.text32() : std::nullopt;
    if (!destination || !in.at_end()) return malformed("bypass rule");
    auto rule = BypassRule::parse(*destination, *id);
    if (!rule.ok()) return malformed("bypass rule " + *destination);
    // adding returns a new policy or an error of its own, which is passed on unchanged.
    KIT_TRY(policy, policy.adding(std::move(rule).value()));
  }
  return policy;
}

Bytes encode_selection(const std::string& group, const std::string& member) {
  ByteWriter w;
  w.text32(group);
  w.text32(member);
  return w.take();
}

Result<std::pair<std::string, std::string>> decode_selection(ByteView bytes) {
  ByteReader in(bytes);
  auto group = in.text32();
  auto member = group ? in.text32() : std::nullopt;
  // The presence tests must come first, because the UTF-8 tests dereference both texts.
  if (!member || !in.at_end() || !is_valid_utf8(*group) || !is_valid_utf8(*member)) return malformed("saved selection");
  return std::pair{std::move(*group), std::move(*member)};
}

Result<ProxySelections> decode_selections(const std::vector<ByteView>& entries) {
  ProxySelections out;
  for (auto view : entries) {
    KIT_TRY(auto pair, decode_selection(view));
    // A group may occur once; a repeat is refused, not settled in favour of the first or last
    // entry.
    if (!out.emplace(std::move(pair.first), std::move(pair.second)).second) return malformed("repeated saved selection");
  }
  return out;
}

Bytes encode_dns_policy(const DNSRuntimePolicy& policy) {
  auto b = policy.bytes();
  return Bytes(b.begin(), b.end());
}

Result<DNSRuntimePolicy> decode_dns_policy(ByteView bytes) {
  // The exact length makes the three index reads below valid.
  if (bytes.size() != 3) return malformed("DNS settings");
  auto policy = DNSRuntimePolicy::from_bytes(bytes[0], bytes[1], bytes[2]);
  if (!policy) return malformed("DNS settings");
  return *policy;
}

Result<RoutingMode> read_routing_mode(const TaggedReader& r, std::uint8_t tag) {
  KIT_TRY(auto raw, r.u8(tag));
  auto mode = routing_mode_from_raw(raw);
  if (!mode) return malformed("unknown routing mode");
  return *mode;
}

Result<BypassPolicy> read_bypass_policy(const TaggedReader& r, std::uint8_t tag) {
  KIT_TRY(auto bytes, r.bytes(tag));
  return decode_bypass_policy(bytes);
}

Result<DNSRuntimePolicy> read_dns_policy(const TaggedReader& r, std::uint8_t tag) {
  KIT_TRY(auto bytes, r.bytes(tag));
  return decode_dns_policy(bytes);
}

}  // namespace kit::fields
