/*
 * Turns a ProviderLaunchSnapshot into a tagged byte record and back, and checks its contents
 * against limits. The sender wraps the record in start options; on the other side decodeStart
 * unwraps the optional, the next overload looks up the key, and the last one reads the bytes.
 * Decoding refuses broken structure and unknown raw values but does not call validate, so the size
 * limits and the snapshot's version are checked only when a caller runs it.
 */
#include "kit/codecs/launch_snapshot.h"

#include "kit/codecs/policy_fields.h"
#include "kit/core/tagged.h"

namespace kit {
namespace {

constexpr std::string_view kLaunchSnapshotMagic = "CVLS";
constexpr std::uint8_t kEncodingVersion = 1;

// These numbers are part of the byte format: changing or reusing one makes existing payloads
// unreadable or misread, so a new field needs a new number.
enum SnapshotTag : std::uint8_t {
  kSnapshotVersion = 1,
  kSnapshotProfile = 2,
  kSnapshotRoutingMode = 3,
  kSnapshotBypass = 4,
  kSnapshotDns = 5,
  kSnapshotSelection = 6,
  kSnapshotResource = 7,
  kSnapshotCacheKey = 8,
  kSnapshotLogLevel = 9,
};

Error invalid_launch_snapshot(std::string why) { return make_error("invalidLaunchSnapshot", std::move(why)); }


}  // namespace

Result<void> ProviderLaunchSnapshot::validate() const {
  // Separate from kEncodingVersion: the record is encoding 1 while the snapshot inside it must say
  // 2. Decoding lets another number through, and this check refuses it.
  if (version != kCurrentVersion) return invalid_launch_snapshot("The launch description has version " + std::to_string(version) + ".");
  if (profileText.empty()) return invalid_launch_snapshot("The launch description has no profile.");
  // The size test comes first, so an oversized text is refused without scanning its bytes.
  if (profileText.size() > 16u * 1024 * 1024 || !is_valid_utf8(profileText))
    return invalid_launch_snapshot("The launch profile is not UTF-8 text of at most 16 MiB.");
  if (savedSelections.size() > kMaximumSelections) return invalid_launch_snapshot("The launch description saves too many selections.");
  for (const auto& [group, member] : savedSelections) {
    if (group.empty() || member.empty() || group.size() > kMaximumNameBytes || member.size() > kMaximumNameBytes ||
        !is_valid_utf8(group) || !is_valid_utf8(member))
      return invalid_launch_snapshot("A saved selection has an empty or too long name.");
  }
  for (const auto& [kind, bytes] : routingResources) {
    if (bytes.empty() || bytes.size() > kMaximumResourceBytes) return invalid_launch_snapshot("A routing resource is empty or too large.");
  }
  if (fakeIPCacheKey && (fakeIPCacheKey->empty() || fakeIPCacheKey->size() > kMaximumCacheKeyBytes))
    return invalid_launch_snapshot("The fake-IP cache key is empty or too long.");
  auto bypass = bypassPolicy.validated();
  // Keeps the policy's own reason but not its error code, so callers see the same code for each
  // refusal here.
  if (!bypass.ok()) return invalid_launch_snapshot(bypass.error().description);
  return ok();
}

Bytes ProviderLaunchSnapshotCodec::encodedPayload(const ProviderLaunchSnapshot& s) {
  TaggedWriter w(kLaunchSnapshotMagic, kEncodingVersion);
  w.u8(kSnapshotVersion, s.version).text(kSnapshotProfile, s.profileText).u8(kSnapshotRoutingMode, static_cast<std::uint8_t>(s.routingMode));
  w.bytes(kSnapshotBypass, fields::encode_bypass_policy(s.bypassPolicy)).bytes(kSnapshotDns, fields::encode_dns_policy(s.dnsPolicy));
  // Each pair becomes a field of its own under the same tag, which the decoder gathers with all().
  // With no saved selections the tag does not occur.
  for (const auto& [group, member] : s.savedSelections) w.bytes(kSnapshotSelection, fields::encode_selection(group, member));
  for (const auto& [kind, bytes] : s.routingResources) {
    ByteWriter entry;
    // The kind takes the first byte and the content follows without a length, so a resource "gs"
    // makes a three-byte entry.
    entry.u8(static_cast<std::uint8_t>(kind));
    entry.raw(bytes);
    w.bytes(kSnapshotResource, entry.bytes());
  }
  if (s.fakeIPCacheKey) w.bytes(kSnapshotCacheKey, *s.fakeIPCacheKey);
  if (s.diagnosticLogLevel) w.u8(kSnapshotLogLevel, static_cast<std::uint8_t>(*s.diagnosticLogLevel));
  return w.take();
}

Result<ProviderLaunchSnapshot> ProviderLaunchSnapshotCodec::decode(ByteView payload) {
  KIT_TRY(auto r, TaggedReader::open(payload, kLaunchSnapshotMagic, kEncodingVersion));
  ProviderLaunchSnapshot s;
  KIT_TRY(s.version, r.u8(kSnapshotVersion));
  KIT_TRY(s.profileText, r.text(kSnapshotProfile));
  KIT_TRY(s.routingMode, fields::read_routing_mode(r, kSnapshotRoutingMode));
  KIT_TRY(s.bypassPolicy, fields::read_bypass_policy(r, kSnapshotBypass));
  KIT_TRY(s.dnsPolicy, fields::read_dns_policy(r, kSnapshotDns));
  KIT_TRY(s.savedSelections, fields::decode_selections(r.all(kSnapshotSelection)));
  for (auto view : r.all(kSnapshotResource)) {
    // The empty test has to come before view[0]. A lone kind byte passes here and gives an empty
    // resource, which validate refuses.
    if (view.empty() || view[0] > 1) return malformed("routing resource kind");
    auto kind = static_cast<RoutingResourceKind>(view[0]);
    // emplace keeps the existing entry and reports false, so a second resource of one kind is an
    // error and not a silent replacement.
    if (!s.routingResources.emplace(kind, Bytes(view.begin() + 1, view.end())).second)
      return malformed("repeated routing resource");
  }
  if (r.has(kSnapshotCacheKey)) {
    KIT_TRY(auto key, r.bytes(kSnapshotCacheKey));
    s.fakeIPCacheKey = std::move(key);
  }
  // An absent field leaves nullopt, which is distinct from a stored level of off. An unknown
  // number fails the whole decode.
  if (r.has(kSnapshotLogLevel)) {
    KIT_TRY(auto raw, r.u8(kSnapshotLogLevel));
    auto level = diagnostic_log_level_from_raw(raw);
    if (!level) return malformed("unknown log level");
    s.diagnosticLogLevel = *level;
  }
  return s;
}

Result<ProviderLaunchSnapshot> ProviderLaunchSnapshotCodec::decode(const StartOptions& options) {
  auto it = options.find(std::string(startOptionsKey));
  if (it == options.end()) return make_error("missingLaunchSnapshot", "The start options carry no launch description.");
  return decode(it->second);
}

Result<ProviderLaunchSnapshot> ProviderLaunchSnapshotCodec::decodeStart(const std::optional<StartOptions>& options) {
  if (!options) return make_error("missingLaunchSnapshot", "The start options carry no launch description.");
  return decode(*options);
}

}  // namespace kit
