#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/app/geodata/geosite.h"
#include "skarn-lib/app/geodata/mmdb.h"
#include "skarn-lib/app/remote_content_manager/fetcher.h"
#include "skarn-lib/app/router/rule_index.h"
#include "skarn-lib/app/router/rule_matcher.h"
#include "skarn-lib/common/succinct_set/cidr_trie.h"
#include "skarn-lib/common/succinct_set/domain_set.h"
#include "skarn-lib/config/internal/providers.h"

namespace skarn::app::remote {

// The rules of a classical rule set, in order, found through an index.
struct ClassicalRules {
  std::vector<router::RuleMatcherPtr> matchers;
  router::RuleIndex index;
};

// What a rule provider holds: a domain set, a network set or rules.
using RuleSetContent = std::variant<DomainSet, CidrTrie, ClassicalRules>;
using RuleSetContentPtr = std::shared_ptr<const RuleSetContent>;

// Builds the content of `behavior` from rule-set lines. Classical lines are
// split like a profile's rule lines (commas inside parentheses stay), so
// AND/OR/NOT lines work; RULE-SET lines are refused. Network and domain
// lines that do not parse are skipped.
Result<RuleSetContentPtr> build_rule_set(config::RuleSetBehavior behavior, const std::vector<std::string>& lines,
                                         mmdb::MmdbLookup country_db,
                                         std::shared_ptr<const geodata::GeoDataLookup> geosite);

// A named rule set outside the rules list, read from a file, downloaded, or
// written inline; RULE-SET rules search it. Its content is replaced whole
// when the fetcher brings new bytes; a search during the swap answers false.
class RuleProvider final : public router::RuleSetProvider {
 public:
  struct Options {
    std::string name;
    config::RuleSetBehavior behavior = config::RuleSetBehavior::Domain;
    config::RuleSetFormat format = config::RuleSetFormat::Yaml;
    std::optional<std::vector<std::string>> inline_rules;
    mmdb::MmdbLookup country_db;
    std::shared_ptr<const geodata::GeoDataLookup> geosite;
    ProviderVehiclePtr vehicle;  // none: an inline provider
    std::chrono::seconds interval{0};
    bool flow_only = false;
  };
  static std::shared_ptr<RuleProvider> create(Options options);

  const std::string& name() const override;
  bool search(const session::Session& session) const override;

  // The first load; for a file, also starts watching it.
  asio::awaitable<Result<void>> initialize();
  // A manual refresh (the controller API's).
  asio::awaitable<Result<void>> update();
  nlohmann::json as_map() const;
  // Up to `limit` rules of a classical content as "{type},{payload}".
  std::vector<std::string> rule_lines(std::size_t limit) const;

  ProviderVehicleType vehicle_type() const;
  config::RuleSetBehavior behavior() const;
  config::RuleSetFormat format() const;
  // The fetched bytes parsed as this provider's format and behavior.
  Result<RuleSetContentPtr> parse(std::string_view bytes) const;

 private:
  // The settings and the content, shared with the fetcher's callbacks.
  struct Shared;
  explicit RuleProvider(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  std::optional<Fetcher<RuleSetContentPtr>> fetcher_;
};

using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// A provider for one "rule-providers" entry: file paths and the download's
// cache path are placed under `working_dir`.
RuleProviderPtr make_rule_provider(const config::RuleProviderDef& def, const std::filesystem::path& working_dir,
                                   dns::DnsResolverPtr resolver, mmdb::MmdbLookup country_db,
                                   std::shared_ptr<const geodata::GeoDataLookup> geosite, bool flow_only);

}  // namespace skarn::app::remote
