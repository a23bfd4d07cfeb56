/*
 * Turns a reload payload into tagged bytes and back, with the policies and selections nested as
 * encoded fields of their own. Both directions share the tag numbers below.
 */
#include "kit/codecs/reload_payload.h"

#include "kit/codecs/policy_fields.h"

namespace kit {
namespace {

constexpr std::string_view kReloadPayloadMagic = "CVRP";
// These numbers are part of the encoded form, so renumbering one makes payloads from the other
// numbering unreadable or misread.
enum ReloadTag : std::uint8_t { kReloadProfile = 1, kReloadRoutingMode = 2, kReloadBypass = 3, kReloadDns = 4, kReloadSelection = 5 };

}  // namespace

Bytes ReloadProfilePayloadCodec::encode(const ReloadProfilePayload& p) {
  TaggedWriter w(kReloadPayloadMagic, 1);
  w.text(kReloadProfile, p.profileText).u8(kReloadRoutingMode, static_cast<std::uint8_t>(p.routingMode));
  w.bytes(kReloadBypass, fields::encode_bypass_policy(p.bypassPolicy)).bytes(kReloadDns, fields::encode_dns_policy(p.dnsPolicy));
  // Writes one field per group under the same tag, which decode collects with r.all; two saved
  // selections give two fields, and none gives no field at all.
  for (const auto& [group, member] : p.savedSelections) w.bytes(kReloadSelection, fields::encode_selection(group, member));
  return w.take();
}

Result<ReloadProfilePayload> ReloadProfilePayloadCodec::decode(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kReloadPayloadMagic, 1));
  ReloadProfilePayload p;
  KIT_TRY(p.profileText, r.text(kReloadProfile));
  // A present but empty profile is refused as well as a missing one, though encode does not check
  // for it.
  if (p.profileText.empty()) return malformed("empty reload profile");
  KIT_TRY(p.routingMode, fields::read_routing_mode(r, kReloadRoutingMode));
  KIT_TRY(p.bypassPolicy, fields::read_bypass_policy(r, kReloadBypass));
  KIT_TRY(p.dnsPolicy, fields::read_dns_policy(r, kReloadDns));
  KIT_TRY(p.savedSelections, fields::decode_selections(r.all(kReloadSelection)));
  return p;
}

}  // namespace kit
