#include "kit/codecs/reload_payload.h"

#include "kit/codecs/policy_fields.h"

namespace kit {
namespace {

constexpr std::string_view kMagic = "CVRP";
enum Tag : std::uint8_t { kProfile = 1, kRoutingMode = 2, kBypass = 3, kDns = 4, kSelection = 5 };

}  // namespace

Bytes ReloadProfilePayloadCodec::encode(const ReloadProfilePayload& p) {
  TaggedWriter w(kMagic, 1);
  w.text(kProfile, p.profileText).u8(kRoutingMode, static_cast<std::uint8_t>(p.routingMode));
  w.bytes(kBypass, fields::encode_bypass_policy(p.bypassPolicy)).bytes(kDns, fields::encode_dns_policy(p.dnsPolicy));
  for (const auto& [group, member] : p.savedSelections) w.bytes(kSelection, fields::encode_selection(group, member));
  return w.take();
}

Result<ReloadProfilePayload> ReloadProfilePayloadCodec::decode(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kMagic, 1));
  ReloadProfilePayload p;
  KIT_TRY(p.profileText, r.text(kProfile));
  if (p.profileText.empty()) return malformed("empty reload profile");
  KIT_TRY(p.routingMode, fields::read_routing_mode(r, kRoutingMode));
  KIT_TRY(p.bypassPolicy, fields::read_bypass_policy(r, kBypass));
  KIT_TRY(p.dnsPolicy, fields::read_dns_policy(r, kDns));
  KIT_TRY(p.savedSelections, fields::decode_selections(r.all(kSelection)));
  return p;
}

}  // namespace kit
