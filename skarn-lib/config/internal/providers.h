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

enum class RuleSetBehavior : uint8_t { Domain = 0, Ipcidr = 1, Classical = 2 };
enum class RuleSetFormat : uint8_t { Yaml = 0, Text = 1, Mrs = 2 };

std::string_view rule_set_behavior_name(RuleSetBehavior behavior);
std::string_view rule_set_format_name(RuleSetFormat format);

struct HttpRuleProviderDef {
  std::string name;  // the entry's key in `rule-providers`
  std::string url;
  uint64_t interval = 0;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::optional<std::string> path;  // a default is given at conversion
  std::optional<RuleSetFormat> format;
  std::optional<std::vector<std::string>> inline_rules;  // also spelled `payload`
};
struct FileRuleProviderDef {
  std::string name;
  std::string path;
  std::optional<uint64_t> interval;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::optional<RuleSetFormat> format;
  std::optional<std::vector<std::string>> inline_rules;
};
struct InlineRuleProviderDef {
  std::string name;
  std::optional<std::string> path;  // a default is given at conversion
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::optional<std::vector<std::string>> inline_rules;
};
using RuleProviderDef = std::variant<HttpRuleProviderDef, FileRuleProviderDef, InlineRuleProviderDef>;

struct HealthCheck {
  bool enable = false;
  std::string url;
  uint64_t interval = 0;
  std::optional<bool> lazy;
};
struct OutboundHttpProvider {
  std::string name;  // the entry's key in `proxy-providers`
  std::string url;
  uint64_t interval = 0;
  std::string path;
  HealthCheck health_check;
};
struct OutboundFileProvider {
  std::string name;
  std::string path;
  std::optional<uint64_t> interval;
  HealthCheck health_check;
};
using OutboundProxyProviderDef = std::variant<OutboundHttpProvider, OutboundFileProvider>;

// "http", "file", "inline".
std::string_view rule_provider_type(const RuleProviderDef& def);
std::string_view proxy_provider_type(const OutboundProxyProviderDef& def);

Result<RuleProviderDef> read_rule_provider(const yaml::Node& node, const yaml::Path& path);
Result<OutboundProxyProviderDef> read_proxy_provider(const yaml::Node& node,
                                                     const yaml::Path& path);

// "rules/" and the MD5 of the url (http) or of the provider's name (inline),
// for an entry without `path`. Entries with a path keep it.
void apply_default_rule_provider_path(RuleProviderDef& def);

}  // namespace skarn::config
