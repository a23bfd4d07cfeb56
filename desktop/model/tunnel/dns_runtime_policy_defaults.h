#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/dns_runtime_policy.h"

namespace app {

// The TUN-mode DNS overrides of a profile the user has saved none for:
// Fake-IP without IPv6 answers, unless the profile's own DNS section
// already asks for Fake-IP (then only IPv6 is forced off, where the
// profile turns it on) or for another mode (then everything follows the
// profile). Without a summary (no profile, or one that cannot be read)
// everything follows the profile.
kit::DNSRuntimePolicy default_dns_runtime_policy(const std::optional<kit::ProfileConfigurationSummary>& summary);

class RuntimeResourceServices;

struct StoredDNSRuntimePolicy {
  kit::DNSRuntimePolicy policy;
  std::optional<std::string> errorDescription;  // the store could not be read
};

// The policy the user saved for a profile's own text (before its
// overrides), else the default of its summary; a store that cannot be read
// gives "follow the profile" and the reason. Reads files: off the main thread.
StoredDNSRuntimePolicy stored_dns_runtime_policy(RuntimeResourceServices& services, std::string_view storedYaml,
                                                 const std::optional<kit::ProfileConfigurationSummary>& summary);

}  // namespace app
