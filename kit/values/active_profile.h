#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/error.h"
#include "kit/values/date.h"
#include "kit/values/proxy_selection.h"

namespace kit {

// Traffic and expiry as a subscription's server reports them.
struct SubscriptionUsage {
  std::optional<std::uint64_t> uploadBytes;
  std::optional<std::uint64_t> downloadBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<Date> expiresAt;
  Date reportedAt{};

  // Used share of the total, 0 to 1; none without a total.
  std::optional<double> usedFraction() const;
  std::optional<std::uint64_t> remainingBytes() const;

  bool operator==(const SubscriptionUsage&) const = default;
};

struct ProfileSubscription {
  // A new subscription's automatic update interval: 6 hours.
  static constexpr std::int64_t kDefaultAutoUpdateInterval = 21600;
  static constexpr std::int64_t kMinimumAutoUpdateInterval = 900;
  static constexpr std::int64_t kMaximumAutoUpdateInterval = 7 * 86400;

  std::string url;
  Date lastUpdatedAt{};
  std::optional<std::string> entityTag;
  std::optional<SubscriptionUsage> usage;
  // The update interval the provider asks for, in seconds.
  std::optional<std::int64_t> providerUpdateInterval;
  // The user's automatic update interval in seconds; none: manual only.
  std::optional<std::int64_t> autoUpdateInterval;
  bool followsProviderInterval = false;
  std::optional<std::string> lastModified;  // the server's Last-Modified, sent back as If-Modified-Since
  std::optional<Date> lastCheckedAt;
  std::optional<std::string> providerProfileName;

  // A new record: the address and the default interval.
  static ProfileSubscription fresh(std::string url);
  // Whether an automatic update is due: the interval in force (the
  // provider's when following it, else the user's; none: never) has passed
  // since the last update or check.
  bool isDue(Date at) const;
  // A copy with the policy: following the provider, a fixed interval, or off
  // (no interval, not following). "invalidAutoUpdateInterval" for an
  // interval outside 15 minutes to 7 days.
  Result<ProfileSubscription> withAutoUpdate(std::optional<std::int64_t> interval, bool followProvider) const;

  bool operator==(const ProfileSubscription&) const = default;
};

// A custom group that the overrides add to a profile.
struct CustomProxyGroup {
  enum class Position : std::uint8_t { first = 0, last = 1 };

  std::string id;
  std::string name;
  std::vector<std::string> regions;
  std::vector<std::string> includeKeywords;
  std::vector<std::string> excludeKeywords;
  std::vector<std::string> manualNodes;
  ProxySelectionMode mode = ProxySelectionMode::manual;
  std::optional<std::string> parentGroup;
  Position position = Position::first;

  bool operator==(const CustomProxyGroup&) const = default;
};

// The user's changes laid over a profile's text.
struct ProfileOverride {
  std::int64_t formatVersion = 1;
  std::vector<CustomProxyGroup> customGroups;
  std::vector<std::string> hiddenKeywords;

  bool isEmpty() const { return customGroups.empty() && hiddenKeywords.empty(); }
  bool operator==(const ProfileOverride&) const = default;
};

// A profile of the library: its text and where it came from. Native
// profiles also keep the node list they were compiled from, as the node
// editor's own document.
struct ActiveProfile {
  std::string name;
  std::string yaml;
  Date importedAt{};
  std::optional<ProfileSubscription> subscription;
  std::optional<std::string> nativeNodes;
  std::optional<ProfileOverride> overrides;
  // When the user last changed the profile (rename, new text, override
  // edit ...), here or on a computer it was synced from; the library store
  // sets it. Records written before it existed read it as the import date.
  Date modifiedAt{};

  // The profile's latest change: a refreshed text moves the import date,
  // which counts as a change too. Library sync keeps the later change.
  Date changedAt() const { return std::max(importedAt, modifiedAt); }

  bool operator==(const ActiveProfile&) const = default;
};

struct ManagedProfile {
  std::string id;  // a UUID text
  ActiveProfile profile;

  bool operator==(const ManagedProfile&) const = default;
};

// What a removed profile leaves behind so that computers syncing the
// library remove it too: its id and when, no name, text or secret.
struct ProfileRemoval {
  std::string id;
  Date removedAt{};

  bool operator==(const ProfileRemoval&) const = default;
};

struct ProfileCatalog {
  std::vector<ManagedProfile> profiles;
  std::optional<std::string> activeID;
  // The removals of the last months, by id; a profile never sits here and
  // in `profiles` at once, except this computer's active profile when it was
  // removed elsewhere (it stays until it is no longer active here).
  std::vector<ProfileRemoval> removals;

  const ManagedProfile* find(std::string_view id) const {
    for (const auto& p : profiles)
      if (p.id == id) return &p;
    return nullptr;
  }
  const ManagedProfile* active() const { return activeID ? find(*activeID) : nullptr; }

  bool operator==(const ProfileCatalog&) const = default;
};

// A new random UUID in its text form.
std::string make_uuid();

}  // namespace kit
