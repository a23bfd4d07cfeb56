#pragma once

#include <optional>
#include <string>

#include "kit/core/app_group.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/dns_runtime_policy.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/routing_mode.h"

namespace kit {

// Settings that the providers read at start, kept as files under the
// application-group root (the providers have no user-defaults domain).

// The DNS overrides of each profile, found by the profile's own text
// (before its overrides): a profile whose text changes starts again from
// its default. The file holds digests of the texts, never the texts.
class DNSRuntimePolicyStore {
 public:
  static constexpr std::string_view kFile = "Settings/dns-runtime-policies.json";
  static DNSRuntimePolicyStore applicationGroup(AppGroupRoot root) { return DNSRuntimePolicyStore(std::move(root)); }
  // The policy saved for the profile, none when nothing is saved for it.
  Result<std::optional<DNSRuntimePolicy>> loadIfPresent(std::string_view profileYAML) const;
  Result<void> save(const DNSRuntimePolicy& policy, std::string_view profileYAML);

 private:
  explicit DNSRuntimePolicyStore(AppGroupRoot root) : root_(std::move(root)) {}
  AppGroupRoot root_;
};

class BypassPolicyStore {
 public:
  static constexpr std::string_view kFile = "Settings/bypass-policy.json";
  static BypassPolicyStore applicationGroup(AppGroupRoot root) { return BypassPolicyStore(std::move(root)); }
  // The saved, validated policy, or the empty one.
  Result<BypassPolicy> load() const;
  Result<void> save(const BypassPolicy& policy);

 private:
  explicit BypassPolicyStore(AppGroupRoot root) : root_(std::move(root)) {}
  AppGroupRoot root_;
};

class DiagnosticLogLevelStore {
 public:
  static constexpr std::string_view kFile = "Settings/diagnostic-log-level.json";
  static DiagnosticLogLevelStore applicationGroup(AppGroupRoot root) { return DiagnosticLogLevelStore(std::move(root)); }
  // The saved level, or standard when none is saved.
  Result<DiagnosticLogLevel> load() const;
  Result<void> save(DiagnosticLogLevel level);

 private:
  explicit DiagnosticLogLevelStore(AppGroupRoot root) : root_(std::move(root)) {}
  AppGroupRoot root_;
};

// Saved group selections per profile, of two kinds: the members last
// verified to carry traffic, and the user's own choices.
class ProxySelectionStore {
 public:
  enum class Kind : std::uint8_t { verified = 0, user = 1 };
  static constexpr std::string_view kFile = "Settings/proxy-selections.json";

  explicit ProxySelectionStore(AppGroupRoot root) : root_(std::move(root)) {}
  Result<ProxySelections> load(Kind kind, std::string_view profileKey) const;
  Result<void> save(Kind kind, std::string_view profileKey, const ProxySelections& selections);
  // Sets one group's member, keeping the other groups.
  Result<void> record(Kind kind, std::string_view profileKey, std::string_view group, std::string_view member);
  // Forgets both kinds for a profile (removed from the library).
  Result<void> remove(std::string_view profileKey);

 private:
  AppGroupRoot root_;
};

}  // namespace kit
