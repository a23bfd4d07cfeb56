/*
 * Maps the shared values to JSON and back, in pairs of a writer and a reader that must agree on
 * key names and forms. Larger values are built from smaller ones: a catalog from profiles, a
 * profile from its subscription and overrides, a rules snapshot from custom rules and a bypass
 * policy. Dates travel as Unix milliseconds. Required keys are read with at(), which throws when
 * the key is missing, and the readers add their own type_error for values they cannot map. A throw
 * in a nested reader passes straight through the outer one, so a value is read whole or not at
 * all.
 */
#include "kit/stores/value_json.h"

namespace kit {
namespace {

using nlohmann::json;

template <typename T>
void put_optional(json& j, const char* key, const std::optional<T>& v) {
  // An unset optional leaves no key behind, rather than a null.
  if (v) j[key] = *v;
}

template <typename T>
std::optional<T> get_optional(const json& j, const char* key) {
  // A missing key and an explicit null both read as unset; a present value that cannot be
  // converted to T still throws.
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<T>();
}

std::optional<Date> get_date(const json& j, const char* key) {
  auto ms = get_optional<std::int64_t>(j, key);
  // The test is on the optional, not on the number, so a stored 0 is a real date, the Unix epoch.
  if (!ms) return std::nullopt;
  return date_from_unix_ms(*ms);
}

json usage_json(const SubscriptionUsage& u) {
  // Starts as null and becomes an object with the first key assigned. reportedAt is written
  // unconditionally, so the result is an object even when no optional is set.
  json j;
  put_optional(j, "upload", u.uploadBytes);
  put_optional(j, "download", u.downloadBytes);
  put_optional(j, "total", u.totalBytes);
  // Converted by hand, because put_optional would pass the Date itself to the library instead of
  // its milliseconds.
  if (u.expiresAt) j["expiresAt"] = unix_ms(*u.expiresAt);
  j["reportedAt"] = unix_ms(u.reportedAt);
  return j;
}

SubscriptionUsage usage_from(const json& j) {
  SubscriptionUsage u;
  u.uploadBytes = get_optional<std::uint64_t>(j, "upload");
  u.downloadBytes = get_optional<std::uint64_t>(j, "download");
  u.totalBytes = get_optional<std::uint64_t>(j, "total");
  u.expiresAt = get_date(j, "expiresAt");
  u.reportedAt = date_from_unix_ms(j.at("reportedAt").get<std::int64_t>());
  return u;
}

json subscription_json(const ProfileSubscription& s) {
  json j;
  j["url"] = s.url;
  j["lastUpdatedAt"] = unix_ms(s.lastUpdatedAt);
  put_optional(j, "entityTag", s.entityTag);
  put_optional(j, "lastModified", s.lastModified);
  if (s.lastCheckedAt) j["lastCheckedAt"] = unix_ms(*s.lastCheckedAt);
  put_optional(j, "providerProfileName", s.providerProfileName);
  if (s.usage) j["usage"] = usage_json(*s.usage);
  put_optional(j, "providerUpdateInterval", s.providerUpdateInterval);
  put_optional(j, "autoUpdateInterval", s.autoUpdateInterval);
  j["followsProviderInterval"] = s.followsProviderInterval;
  return j;
}

ProfileSubscription subscription_from(const json& j) {
  ProfileSubscription s;
  s.url = j.at("url").get<std::string>();
  s.lastUpdatedAt = date_from_unix_ms(j.at("lastUpdatedAt").get<std::int64_t>());
  s.entityTag = get_optional<std::string>(j, "entityTag");
  s.lastModified = get_optional<std::string>(j, "lastModified");
  s.lastCheckedAt = get_date(j, "lastCheckedAt");
  s.providerProfileName = get_optional<std::string>(j, "providerProfileName");
  // Only a missing key means no usage. A null is handed on, unlike in get_optional, and usage_from
  // throws on it when it asks for reportedAt.
  if (j.contains("usage")) s.usage = usage_from(j.at("usage"));
  s.providerUpdateInterval = get_optional<std::int64_t>(j, "providerUpdateInterval");
  s.autoUpdateInterval = get_optional<std::int64_t>(j, "autoUpdateInterval");
  // A record without this key reads as false; a value that is not a boolean throws.
  s.followsProviderInterval = j.value("followsProviderInterval", false);
  return s;
}

}  // namespace

json to_json(const ProfileOverride& o) {
  json groups = json::array();
  for (const auto& g : o.customGroups) {
    // Mode and position are stored as the numbers of their enumerators, so reordering either enum
    // would change what saved data means.
    json jg{{"id", g.id},
            {"name", g.name},
            {"regions", g.regions},
            {"includeKeywords", g.includeKeywords},
            {"excludeKeywords", g.excludeKeywords},
            {"manualNodes", g.manualNodes},
            {"mode", static_cast<int>(g.mode)},
            {"position", static_cast<int>(g.position)}};
    put_optional(jg, "parentGroup", g.parentGroup);
    groups.push_back(std::move(jg));
  }
  return json{{"formatVersion", o.formatVersion}, {"customGroups", groups}, {"hiddenKeywords", o.hiddenKeywords}};
}

ProfileOverride profile_override_from_json(const json& j) {
  ProfileOverride o;
  o.formatVersion = j.at("formatVersion").get<std::int64_t>();
  for (const auto& jg : j.at("customGroups")) {
    CustomProxyGroup g;
    g.id = jg.at("id").get<std::string>();
    g.name = jg.at("name").get<std::string>();
    g.regions = jg.at("regions").get<std::vector<std::string>>();
    g.includeKeywords = jg.at("includeKeywords").get<std::vector<std::string>>();
    g.excludeKeywords = jg.at("excludeKeywords").get<std::vector<std::string>>();
    g.manualNodes = jg.at("manualNodes").get<std::vector<std::string>>();
    auto mode = jg.at("mode").get<int>();
    // Checked before the cast, so 0, 1 and 2 pass and 3 or -1 throws instead of becoming an enum
    // value without a name. 302 is the library's own id for a type mismatch, so this is caught
    // like a failed get.
    if (mode < 0 || mode > 2) throw json::type_error::create(302, "mode", nullptr);
    g.mode = static_cast<ProxySelectionMode>(mode);
    // More lenient than mode: 1 means last, and any other integer, such as 0 or 7, reads as first.
    g.position = jg.at("position").get<int>() == 1 ? CustomProxyGroup::Position::last : CustomProxyGroup::Position::first;
    g.parentGroup = get_optional<std::string>(jg, "parentGroup");
    o.customGroups.push_back(std::move(g));
  }
  o.hiddenKeywords = j.at("hiddenKeywords").get<std::vector<std::string>>();
  return o;
}

json to_json(const ActiveProfile& p) {
  json j{{"name", p.name}, {"yaml", p.yaml}, {"importedAt", unix_ms(p.importedAt)}, {"modifiedAt", unix_ms(p.modifiedAt)}};
  if (p.subscription) j["subscription"] = subscription_json(*p.subscription);
  put_optional(j, "nativeNodes", p.nativeNodes);
  if (p.overrides) j["overrides"] = to_json(*p.overrides);
  return j;
}

ActiveProfile active_profile_from_json(const json& j) {
  ActiveProfile p;
  p.name = j.at("name").get<std::string>();
  p.yaml = j.at("yaml").get<std::string>();
  p.importedAt = date_from_unix_ms(j.at("importedAt").get<std::int64_t>());
  if (j.contains("subscription")) p.subscription = subscription_from(j.at("subscription"));
  p.nativeNodes = get_optional<std::string>(j, "nativeNodes");
  if (j.contains("overrides")) p.overrides = profile_override_from_json(j.at("overrides"));
  // Without a modifiedAt the import date stands in, so importedAt must be read before this line.
  // An importedAt of 1000 and no modifiedAt give 1000 for both.
  p.modifiedAt = get_date(j, "modifiedAt").value_or(p.importedAt);
  return p;
}

json to_json(const ProfileCatalog& catalog) {
  json profiles = json::array();
  // Both inner pairs begin with a string, so the library builds an object with the keys id and
  // profile here, not a nested array.
  for (const auto& p : catalog.profiles) profiles.push_back({{"id", p.id}, {"profile", to_json(p.profile)}});
  json j{{"profiles", std::move(profiles)}};
  if (catalog.activeID) j["activeID"] = *catalog.activeID;
  // An empty list writes no key, and the reader turns a missing key into an empty list, so the
  // round trip still holds.
  if (!catalog.removals.empty()) {
    json removals = json::array();
    for (const auto& r : catalog.removals) removals.push_back({{"id", r.id}, {"removedAt", unix_ms(r.removedAt)}});
    j["removals"] = std::move(removals);
  }
  return j;
}

ProfileCatalog profile_catalog_from_json(const json& j) {
  ProfileCatalog catalog;
  // The order of the profiles is kept. One profile that does not decode fails the whole catalog;
  // it is not skipped.
  for (const auto& p : j.at("profiles"))
    catalog.profiles.push_back({p.at("id").get<std::string>(), active_profile_from_json(p.at("profile"))});
  if (j.contains("activeID")) catalog.activeID = j.at("activeID").get<std::string>();
  if (j.contains("removals")) {
    for (const auto& r : j.at("removals"))
      catalog.removals.push_back({r.at("id").get<std::string>(), date_from_unix_ms(r.at("removedAt").get<std::int64_t>())});
  }
  return catalog;
}

json to_json(const BypassPolicy& policy) {
  json rules = json::array();
  for (const auto& r : policy.rules) rules.push_back(json{{"id", r.id}, {"destination", r.destination}});
  return json{{"version", 1}, {"rules", rules}};
}

BypassPolicy bypass_policy_from_json(const json& j) {
  BypassPolicy policy;
  for (const auto& r : j.at("rules")) {
    // Stored text goes through the parser again, so a destination has to satisfy the present
    // parsing rules and not just be a string. The stored id is passed along, which lets the rule
    // keep its identity across a save and a load.
    auto rule = BypassRule::parse(r.at("destination").get<std::string>(), r.at("id").get<std::string>());
    if (!rule.ok()) throw json::type_error::create(302, "destination", nullptr);
    policy.rules.push_back(std::move(rule).value());
  }
  return policy;
}

json to_json(const CustomRule& r) {
  // Kind and target are written as text, so unlike the enums stored as numbers the kind does not
  // depend on the order of its enumerators. The texts themselves must stay readable by
  // custom_rule_kind_from_text and CustomRuleTarget::from_raw.
  return json{{"id", r.id},
              {"kind", custom_rule_kind_text(r.kind)},
              {"value", r.value},
              {"target", r.target.rawString()},
              {"noResolve", r.noResolve},
              {"isEnabled", r.isEnabled},
              {"comment", r.comment}};
}

CustomRule custom_rule_from_json(const json& j) {
  CustomRule r;
  r.id = j.at("id").get<std::string>();
  auto kind = custom_rule_kind_from_text(j.at("kind").get<std::string>());
  // An unknown kind has no default. The throw also fails the snapshot the rule is part of.
  if (!kind) throw json::type_error::create(302, "kind", nullptr);
  r.kind = *kind;
  r.value = j.at("value").get<std::string>();
  r.target = CustomRuleTarget::from_raw(j.at("target").get<std::string>());
  r.noResolve = j.at("noResolve").get<bool>();
  r.isEnabled = j.at("isEnabled").get<bool>();
  // The one key of a rule that may be missing; it then reads as an empty comment.
  r.comment = j.value("comment", std::string());
  return r;
}

json to_json(const CloudSyncUserRulesSnapshot& snapshot) {
  json rules = json::array();
  for (const auto& r : snapshot.customRules) rules.push_back(to_json(r));
  return json{{"customRules", rules}, {"bypassPolicy", to_json(snapshot.bypassPolicy)},
              {"changedAt", unix_ms(snapshot.changedAt)}};
}

CloudSyncUserRulesSnapshot cloud_sync_user_rules_from_json(const json& j) {
  CloudSyncUserRulesSnapshot snapshot;
  // Rules keep their stored order, and a single bad one ends the read before the policy is looked
  // at.
  for (const auto& r : j.at("customRules")) snapshot.customRules.push_back(custom_rule_from_json(r));
  snapshot.bypassPolicy = bypass_policy_from_json(j.at("bypassPolicy"));
  snapshot.changedAt = date_from_unix_ms(j.at("changedAt").get<std::int64_t>());
  return snapshot;
}

json to_json(const RoutingResourceRecord& r) {
  json j{{"kind", static_cast<int>(r.kind)},
         {"sha256", r.sha256},
         {"byteCount", r.byteCount},
         {"updatedAt", unix_ms(r.updatedAt)},
         {"origin", static_cast<int>(r.origin)}};
  if (r.lastCheckedAt) j["lastCheckedAt"] = unix_ms(*r.lastCheckedAt);
  return j;
}

RoutingResourceRecord routing_resource_record_from_json(const json& j) {
  RoutingResourceRecord r;
  auto kind = j.at("kind").get<int>();
  auto origin = j.at("origin").get<int>();
  // Both numbers are checked before either cast: kind 1 with origin 2 passes, while kind 2 or
  // origin 3 throws. A new enumerator in either enum needs its limit raised here, or records that
  // use it will be refused.
  if (kind < 0 || kind > 1 || origin < 0 || origin > 2) throw json::type_error::create(302, "kind", nullptr);
  r.kind = static_cast<RoutingResourceKind>(kind);
  r.sha256 = j.at("sha256").get<std::string>();
  r.byteCount = j.at("byteCount").get<std::uint64_t>();
  r.updatedAt = date_from_unix_ms(j.at("updatedAt").get<std::int64_t>());
  r.origin = static_cast<RoutingResourceRecord::Origin>(origin);
  r.lastCheckedAt = get_date(j, "lastCheckedAt");
  return r;
}

}  // namespace kit
