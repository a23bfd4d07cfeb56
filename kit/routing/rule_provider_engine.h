#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/app_group.h"
#include "kit/core/error.h"
#include "kit/net/https_client.h"
#include "kit/values/date.h"

namespace kit {

// A rule list the user subscribes to outside any profile, applied with one
// target to every entry.
struct RemoteRuleSource {
  enum class Behavior : std::uint8_t { domain, ipcidr, classical };
  std::string id;
  std::string url;  // https only
  Behavior behavior = Behavior::domain;
  std::string target;  // "DIRECT", "REJECT" or a group name
  bool isEnabled = true;

  bool operator==(const RemoteRuleSource&) const = default;
};

// One provider's list in rule-line form: "+.example.com" of a domain list
// becomes "DOMAIN-SUFFIX,example.com,<target>", "10.0.0.0/8" of an address
// list "IP-CIDR,10.0.0.0/8,<target>,no-resolve", a classical line gets the
// target appended. YAML lists ("payload:" with one entry per item) and
// plain lists both work; comments, blanks and lines the engine would not
// read are dropped and counted.
struct RemoteRuleParse {
  std::vector<std::string> lines;
  std::int64_t droppedCount = 0;
};
RemoteRuleParse parse_remote_rules(std::string_view body, const RemoteRuleSource& source);

// The remote rule lists of the app: fetched over HTTPS, handed to the
// optimiser in source order, and, with an application-group root, kept on
// disk with their sources ("RuleProviders/"), so a restart starts with the
// lists last fetched. A list is only used for the source it was fetched
// for: a source whose address, behaviour or target changes waits for its
// next refresh. Safe to use from several threads.
class RuleProviderEngine {
 public:
  static constexpr std::uint64_t kMaximumListBytes = 8u << 20;
  static constexpr std::string_view kDirectory = "RuleProviders";

  // Without a root, lists live in memory only. With one, the stored
  // sources and their lists are read now; what cannot be read is left out.
  explicit RuleProviderEngine(std::shared_ptr<HttpsGetter> getter, std::optional<AppGroupRoot> root = std::nullopt);
  // Over the standard application-group root (memory only when it cannot
  // be opened).
  static RuleProviderEngine& shared();

  // Stores the sources; lists of sources that are gone or changed are
  // dropped. The error is the disk's; memory holds the new sources anyway.
  Result<void> setSources(std::vector<RemoteRuleSource> sources);
  std::vector<RemoteRuleSource> sources() const;
  // Downloads one source's list and keeps its lines. Errors: the getter's
  // ("insecureURL", ...), "ruleProviderNotFound", "ruleProviderFailed" for a
  // non-2xx status, the disk's when the list cannot be stored.
  Result<std::int64_t> refresh(std::string_view id, Date now = now_date());
  // The lines of every enabled source, at most `perProviderLimit` of each
  // and `totalLimit` in all (the first sources win).
  std::vector<std::string> remoteRuleLines(std::size_t perProviderLimit, std::size_t totalLimit) const;
  std::optional<Date> lastRefreshedAt(std::string_view id) const;

 private:
  struct Fetched {
    RemoteRuleSource source;  // as it was when fetched
    std::vector<std::string> lines;
    Date at{};
  };
  void load();
  Result<void> store_sources() const;
  Result<void> store_list(const Fetched& fetched) const;
  void remove_list(std::string_view id) const;

  std::shared_ptr<HttpsGetter> getter_;
  std::optional<AppGroupRoot> root_;
  mutable std::mutex mutex_;
  std::vector<RemoteRuleSource> sources_;
  std::map<std::string, Fetched, std::less<>> fetched_;
};

}  // namespace kit
