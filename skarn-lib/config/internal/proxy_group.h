#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config {

enum class LoadBalanceStrategy : uint8_t { ConsistentHashing = 0, RoundRobin = 1, StickySession = 2 };

// "consistent-hashing", "round-robin", "sticky-session".
std::string_view load_balance_strategy_name(LoadBalanceStrategy strategy);

// The fields every group kind has. The outbound manager applies the
// defaults of what is left absent.
struct GroupCommon {
  std::string name;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;  // proxy providers
  std::optional<std::string> url;
  std::optional<std::string> icon;
};

namespace group {
struct Relay { GroupCommon common; };
struct UrlTest {
  GroupCommon common;  // url required
  uint64_t interval = 0;
  std::optional<bool> lazy;
  std::optional<uint16_t> tolerance;
};
struct Fallback {
  GroupCommon common;  // url required
  uint64_t interval = 0;
  std::optional<bool> lazy;
};
struct LoadBalance {
  GroupCommon common;  // url required
  uint64_t interval = 0;
  std::optional<bool> lazy;
  std::optional<LoadBalanceStrategy> strategy;
  std::optional<bool> udp;  // true when absent; read from the mapping form only
};
struct Smart {
  GroupCommon common;
  std::optional<bool> udp;
  std::optional<bool> lazy;
  std::optional<uint32_t> max_retries;
  std::optional<double> site_stickiness;
  std::optional<double> bandwidth_weight;
};
struct Select {
  GroupCommon common;
  std::optional<bool> udp;
};
}  // namespace group

// One entry of `proxy-groups`; the variant order numbers the kinds.
struct OutboundGroupProtocol {
  std::variant<group::Relay, group::UrlTest, group::Fallback, group::LoadBalance, group::Smart,
               group::Select>
      kind;

  const GroupCommon& common() const;
  const std::string& name() const { return common().name; }
  // "relay", "url-test", "fallback", "load-balance", "smart", "select".
  std::string_view type_name() const;
};

Result<OutboundGroupProtocol> read_proxy_group(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config
