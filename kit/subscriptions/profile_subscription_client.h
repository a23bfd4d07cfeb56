#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/bytes.h"
#include "kit/net/https_client.h"
#include "kit/values/active_profile.h"

namespace kit {

struct ProfileSubscriptionUpdate {
  enum class Kind : std::uint8_t { newContent, unchanged };
  Kind kind = Kind::unchanged;
  Bytes data;  // newContent: the profile text (share links already made into a profile)
  ProfileSubscription subscription;  // the refreshed record
  std::optional<std::int64_t> usableNodeCount;
  std::int64_t skippedNodeCount = 0;
};

// Why an address cannot be a subscription; none when it can. Only https
// addresses are accepted: subscription bodies carry node credentials.
std::optional<Error> subscription_address_error(std::string_view url);

// Traffic and expiry from a "subscription-userinfo" header
// ("upload=1; download=2; total=3; expire=1700000000"); none when it holds
// no known field.
std::optional<SubscriptionUsage> parse_subscription_usage(std::string_view header, Date reportedAt);

// Downloads a subscription in one HTTPS request, conditional on the
// record's entity tag and Last-Modified stamp, and reads the provider's
// headers: usage, "profile-update-interval" (hours), the profile name from
// "profile-title" or Content-Disposition. Errors (kit::Error codes):
// "invalidSubscriptionURL", "insecureSubscriptionURL",
// "insecureSubscriptionRedirect", "subscriptionDownloadFailed", "subscriptionHTTPStatus",
// "subscriptionTooLarge", "invalidSubscriptionContent".
class ProfileSubscriptionClient {
 public:
  explicit ProfileSubscriptionClient(std::shared_ptr<HttpsGetter> getter) : getter_(std::move(getter)) {}
  // The client of the running app: libcurl with the system's trust.
  static ProfileSubscriptionClient live();

  Result<ProfileSubscriptionUpdate> fetch(const ProfileSubscription& subscription, Date now = now_date());

 private:
  std::shared_ptr<HttpsGetter> getter_;
};

}  // namespace kit
