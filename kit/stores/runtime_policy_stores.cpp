/*
 * Reads and writes four small JSON settings files under the application-group root. A missing file
 * gives a default or an empty result, while content of the wrong shape is an error and is not
 * replaced by a default. The DNS policies and the proxy selections keep many profiles in one file,
 * so their saves read the whole file, change one entry and write it all back; the bypass rules and
 * the log level are written whole.
 */
#include "kit/stores/runtime_policy_stores.h"

#include "kit/stores/json_file.h"
#include "kit/stores/routing_resource_store.h"
#include "kit/stores/value_json.h"

namespace kit {

namespace {

std::string dns_policy_key(std::string_view profileYAML) { return sha256_hex(to_bytes(profileYAML)); }

Result<nlohmann::json> read_dns_policies(const AppGroupRoot& root) {
  KIT_TRY(auto json, read_json_file(root, DNSRuntimePolicyStore::kFile));
  if (!json) return nlohmann::json{{"version", 1}, {"profiles", nlohmann::json::object()}};
  // Callers index into "profiles" without checking again, so its shape is settled here. Since
  // save() also reads through this function, a damaged file stops it before it writes.
  if (!json->is_object() || !json->contains("profiles") || !json->at("profiles").is_object())
    return make_error("corrupt", "The stored DNS settings are damaged.");
  return std::move(*json);
}

}  // namespace

Result<std::optional<DNSRuntimePolicy>> DNSRuntimePolicyStore::loadIfPresent(std::string_view profileYAML) const {
  KIT_TRY(auto json, read_dns_policies(root_));
  const auto& profiles = json.at("profiles");
  auto it = profiles.find(dns_policy_key(profileYAML));
  if (it == profiles.end()) return std::optional<DNSRuntimePolicy>{};
  KIT_TRY(auto bytes, json_decode("DNS settings", [&] {
            return std::array<int, 3>{it->at("resolutionMode").get<int>(), it->at("ipv6").get<int>(),
                                      it->at("respectRules").get<int>()};
          }));
  // The values are read as int and checked before the cast to one byte: 256 would otherwise become
  // 0 and could pass for a real setting.
  for (int b : bytes)
    if (b < 0 || b > 255) return make_error("corrupt", "The stored DNS settings are damaged.");
  auto policy = DNSRuntimePolicy::from_bytes(static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1]),
                                             static_cast<std::uint8_t>(bytes[2]));
  if (!policy) return make_error("corrupt", "The stored DNS settings are damaged.");
  return std::optional<DNSRuntimePolicy>(*policy);
}

Result<void> DNSRuntimePolicyStore::save(const DNSRuntimePolicy& policy, std::string_view profileYAML) {
  KIT_TRY(auto json, read_dns_policies(root_));
  auto b = policy.bytes();
  // The byte order, resolutionMode, ipv6, respectRules, has to stay the one in which
  // loadIfPresent() passes them to from_bytes().
  json["profiles"][dns_policy_key(profileYAML)] = {{"resolutionMode", b[0]}, {"ipv6", b[1]}, {"respectRules", b[2]}};
  return write_json_file(root_, kFile, json);
}

Result<BypassPolicy> BypassPolicyStore::load() const {
  KIT_TRY(auto json, read_json_file(root_, kFile));
  if (!json) return BypassPolicy::empty();
  KIT_TRY(auto policy, json_decode("bypass rules", [&] { return bypass_policy_from_json(*json); }));
  // Validated on load as well as on save, since the file may have changed in between.
  return policy.validated();
}

Result<void> BypassPolicyStore::save(const BypassPolicy& policy) {
  KIT_TRY(auto valid, policy.validated());
  return write_json_file(root_, kFile, to_json(valid));
}

Result<DiagnosticLogLevel> DiagnosticLogLevelStore::load() const {
  KIT_TRY(auto json, read_json_file(root_, kFile));
  if (!json) return DiagnosticLogLevel::standard;
  KIT_TRY(auto raw, json_decode("log level", [&] { return json->at("level").get<int>(); }));
  // A negative number is swapped for 99 before the cast, since -1 as an unsigned 64-bit value
  // would be 18446744073709551615.
  auto level = diagnostic_log_level_from_raw(static_cast<std::uint64_t>(raw < 0 ? 99 : raw));
  if (!level) return make_error("corrupt", "The stored log level is damaged.");
  return *level;
}

Result<void> DiagnosticLogLevelStore::save(DiagnosticLogLevel level) {
  return write_json_file(root_, kFile, {{"level", static_cast<int>(level)}});
}

namespace {

const char* kind_key(ProxySelectionStore::Kind kind) {
  // These names are keys in the file and are repeated in read_selections() and remove(); all three
  // have to agree.
  return kind == ProxySelectionStore::Kind::verified ? "verified" : "user";
}

Result<nlohmann::json> read_selections(const AppGroupRoot& root) {
  KIT_TRY(auto json, read_json_file(root, ProxySelectionStore::kFile));
  if (!json) return nlohmann::json{{"verified", nlohmann::json::object()}, {"user", nlohmann::json::object()}};
  if (!json->is_object()) return make_error("corrupt", "The stored selections are damaged.");
  return std::move(*json);
}

}  // namespace

Result<ProxySelections> ProxySelectionStore::load(Kind kind, std::string_view profileKey) const {
  KIT_TRY(auto json, read_selections(root_));
  return json_decode("selections", [&] {
    ProxySelections out;
    const auto& kind_json = json.at(kind_key(kind));
    // A profile with no entry of this kind gives empty selections, so record() can add its first
    // group.
    auto it = kind_json.find(std::string(profileKey));
    if (it != kind_json.end()) out = it->get<ProxySelections>();
    return out;
  });
}

Result<void> ProxySelectionStore::save(Kind kind, std::string_view profileKey, const ProxySelections& selections) {
  KIT_TRY(auto json, read_selections(root_));
  json[kind_key(kind)][std::string(profileKey)] = selections;
  return write_json_file(root_, kFile, json);
}

Result<void> ProxySelectionStore::record(Kind kind, std::string_view profileKey, std::string_view group,
                                         std::string_view member) {
  // Loading first is what keeps the profile's other groups, because save() replaces the whole
  // entry.
  KIT_TRY(auto selections, load(kind, profileKey));
  selections[std::string(group)] = std::string(member);
  return save(kind, profileKey, selections);
}

Result<void> ProxySelectionStore::remove(std::string_view profileKey) {
  KIT_TRY(auto json, read_selections(root_));
  // The contains() test matters: operator[] would add a missing kind as null, and erasing by key
  // throws on null.
  for (const char* kind : {"verified", "user"})
    if (json.contains(kind)) json[kind].erase(std::string(profileKey));
  return write_json_file(root_, kFile, json);
}

}  // namespace kit
