/*
 * Computes traffic figures and update times for profile subscriptions and makes random ids for
 * records. A subscription starts from fresh, gets its policy through withAutoUpdate, which returns
 * a checked copy, and is then asked through isDue whether to update.
 */
#include "kit/values/active_profile.h"

#include <algorithm>
#include <cstdio>

#include "kit/core/crypto.h"

namespace kit {

std::optional<double> SubscriptionUsage::usedFraction() const {
  if (!totalBytes || *totalBytes == 0) return std::nullopt;
  // Each count is converted before the addition, so the sum is made in floating point. Absent
  // counts are zero: 100 up and 250 down of 1000 give 0.35.
  const double used = static_cast<double>(uploadBytes.value_or(0)) + static_cast<double>(downloadBytes.value_or(0));
  const double fraction = used / static_cast<double>(*totalBytes);
  return fraction < 0 ? 0.0 : (fraction > 1 ? 1.0 : fraction);
}

std::optional<std::uint64_t> SubscriptionUsage::remainingBytes() const {
  if (!totalBytes) return std::nullopt;
  const auto used = uploadBytes.value_or(0) + downloadBytes.value_or(0);
  return used >= *totalBytes ? 0 : *totalBytes - used;
}

ProfileSubscription ProfileSubscription::fresh(std::string url) {
  ProfileSubscription s;
  s.url = std::move(url);
  s.autoUpdateInterval = kDefaultAutoUpdateInterval;
  return s;
}

bool ProfileSubscription::isDue(Date at) const {
  std::optional<std::int64_t> interval = autoUpdateInterval;
  // Following a provider that stated no interval falls back to the 6-hour default rather than to
  // never.
  if (followsProviderInterval) interval = providerUpdateInterval ? providerUpdateInterval : kDefaultAutoUpdateInterval;
  if (!interval || *interval <= 0) return false;
  const Date since = std::max(lastUpdatedAt, lastCheckedAt.value_or(lastUpdatedAt));
  return at - since >= std::chrono::seconds(*interval);
}

Result<ProfileSubscription> ProfileSubscription::withAutoUpdate(std::optional<std::int64_t> interval,
                                                                bool followProvider) const {
  ProfileSubscription out = *this;
  out.followsProviderInterval = followProvider;
  // Following clears the fixed interval, so the range check below is passed over.
  out.autoUpdateInterval = followProvider ? std::nullopt : interval;
  if (out.autoUpdateInterval &&
      (*out.autoUpdateInterval < kMinimumAutoUpdateInterval || *out.autoUpdateInterval > kMaximumAutoUpdateInterval))
    return make_error("invalidAutoUpdateInterval", "Choose a subscription update interval between 15 minutes and 7 days.");
  return out;
}

std::string make_uuid() {
  auto b = random_bytes(16);
  // Sets the version 4 and variant bits of a random UUID: 0xAB becomes 0x4B here, and 0xFF becomes
  // 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace kit
