/*
 * Gives each kind of routing resource error a stable code and a sentence for people, and reads the
 * kind, and where possible the file, back from a general error. The two directions depend on each
 * other: the codes stand in enum order, and the file is recognised by the name that opens the
 * sentence. The refresh rules here measure a record's age from its last confirmation, and space
 * out retries by doubling.
 */
#include "kit/resources/routing_resource_error.h"

#include <array>
#include <string_view>

#include "kit/resources/routing_resource_refresh_policy.h"

namespace kit {
namespace {

// The order must be that of Kind, because code() uses the enum value as an index and from() turns
// the index back into a Kind. For example, index 7 is bundledVerificationFailed. A new kind needs
// its code at the same position and a larger array size.
constexpr std::array<std::string_view, 10> kRoutingResourceErrorCodes = {
    "routingResourceValidationFailed", "routingResourceInvalidSize",     "routingResourceMissing",
    "routingResourceTooOld",           "routingResourceStorageFailed",   "routingResourceRestoreFailed",
    "routingResourceCleanupFailed",    "bundledRoutingResourcesInvalid", "routingResourceSourceFailed",
    "routingResourceInsecureSource"};

}  // namespace

std::string RoutingResourceError::code() const {
  return std::string(kRoutingResourceErrorCodes[static_cast<std::size_t>(kind)]);
}

std::string RoutingResourceError::explanation() const {
  const std::string file(resource ? routing_resource_file_name(*resource) : "A routing resource");
  // There is no default, so compilers can warn when a new Kind has no sentence.
  switch (kind) {
    // In the sentences about one file the name must come first, since from() looks for it at the
    // start of the description.
    case Kind::validationFailed: return file + " failed validation. Replace it in Profiles before connecting.";
    case Kind::invalidSize: return file + " has an invalid size. Replace it in Profiles before connecting.";
    case Kind::missingRequired: return file + " is required by this profile. Add it in Profiles before connecting.";
    case Kind::tooOld: return file + " is more than 30 days old. Update it in Profiles before connecting.";
    case Kind::storageFailed: return "Routing rules could not be saved. Check available disk space and try again.";
    case Kind::restoreFailed:
      return "The routing rule update could not be restored. Recovery files were kept. Export diagnostics if "
             "retrying does not help.";
    case Kind::cleanupFailed:
      return "Temporary routing rule files could not be cleaned up. Check available disk space and try again.";
    case Kind::bundledVerificationFailed:
      return "The routing databases included with this app could not be verified. Reinstall Corvane and try again.";
    case Kind::sourceFailed:
    case Kind::insecureSource:
      return "Routing resources could not be prepared securely. Review them in Profiles before connecting.";
  }
  return {};
}

std::optional<RoutingResourceError> RoutingResourceError::from(const Error& error) {
  for (std::size_t i = 0; i < kRoutingResourceErrorCodes.size(); ++i) {
    if (error.code != kRoutingResourceErrorCodes[i]) continue;
    RoutingResourceError out;
    out.kind = static_cast<Kind>(i);
    // Only the four sentences that open with a file name give the resource back; for the other
    // kinds it stays empty. The byte count and the detail are not part of an Error and keep their
    // defaults.
    for (RoutingResourceKind k : kAllRoutingResourceKinds)
      if (error.description.rfind(routing_resource_file_name(k), 0) == 0) out.resource = k;
    return out;
  }
  return std::nullopt;
}

bool RoutingResourceRefreshPolicy::isDue(const RoutingResourceRecord& record, Date now) {
  if (record.origin == RoutingResourceRecord::Origin::userProvided) return false;
  // The later of update and check counts, so an old check date cannot make a fresh install look
  // old. Updated on day 0 and checked on day 5, a record is two days old on day 7 and not due.
  const Date confirmed = std::max(record.updatedAt, record.lastCheckedAt.value_or(record.updatedAt));
  return now - confirmed >= kCheckInterval;
}

bool RoutingResourceRefreshPolicy::isNearingExpiry(const RoutingResourceRecord& record, Date now) {
  if (record.origin == RoutingResourceRecord::Origin::userProvided) return false;
  const Date confirmed = std::max(record.updatedAt, record.lastCheckedAt.value_or(record.updatedAt));
  // The limit itself counts: exactly 25 days is already near expiry.
  return now - confirmed >= kNearingExpiry;
}

std::chrono::seconds RoutingResourceRefreshPolicy::retryDelay(int consecutiveFailures) {
  std::chrono::seconds delay = kFirstRetryDelay;
  // The first failure doubles nothing; the fourth has doubled three times, 15 to 120 minutes. The
  // seventh gives 16 hours and the eighth 32, cut to 24 below. Stopping at the cap also keeps a
  // large failure count from overflowing the delay, and a count of zero or less gives 15 minutes.
  for (int i = 1; i < consecutiveFailures && delay < kLongestRetryDelay; ++i) delay *= 2;
  return std::min<std::chrono::seconds>(delay, kLongestRetryDelay);
}

}  // namespace kit
