#include "skarn-lib/config/internal/providers.h"

#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config {

namespace {

using yaml::Node;
using yaml::Path;
using yaml::RecordReader;

Result<RuleSetBehavior> read_behavior(const Node& node, const Path& path) {
  SKARN_TRY(size_t i, yaml::read_variant(node, path, {"domain", "ipcidr", "classical"},
                                         "enum RuleSetBehavior"));
  return static_cast<RuleSetBehavior>(i);
}

Result<RuleSetFormat> read_format(const Node& node, const Path& path) {
  SKARN_TRY(size_t i, yaml::read_variant(node, path, {"yaml", "text", "mrs"}, "enum RuleSetFormat"));
  return static_cast<RuleSetFormat>(i);
}

Result<HealthCheck> read_health_check(const Node& node, const Path& path) {
  HealthCheck check;
  SKARN_TRY_VOID(RecordReader("struct HealthCheck")
                     .required("enable", check.enable)
                     .required("url", check.url)
                     .required("interval", check.interval)
                     .optional("lazy", check.lazy)
                     .read(node, path));
  return check;
}

}  // namespace

std::string_view rule_set_behavior_name(RuleSetBehavior behavior) {
  constexpr std::string_view kNames[] = {"domain", "ipcidr", "classical"};
  return kNames[static_cast<size_t>(behavior)];
}

std::string_view rule_set_format_name(RuleSetFormat format) {
  constexpr std::string_view kNames[] = {"yaml", "text", "mrs"};
  return kNames[static_cast<size_t>(format)];
}

std::string_view rule_provider_type(const RuleProviderDef& def) {
  constexpr std::string_view kNames[] = {"http", "file", "inline"};
  return kNames[def.index()];
}

std::string_view proxy_provider_type(const OutboundProxyProviderDef& def) {
  constexpr std::string_view kNames[] = {"http", "file"};
  return kNames[def.index()];
}

Result<RuleProviderDef> read_rule_provider(const Node& node, const Path& path) {
  if (!node.is_mapping()) return yaml::invalid_type(path, node, "internally tagged enum RuleProviderDef");
  SKARN_TRY(size_t index, yaml::read_tag_field(node, path, "type", {"http", "file", "inline"}));
  if (index == 0) {
    HttpRuleProviderDef def;
    SKARN_TRY_VOID(RecordReader("struct HttpRuleProviderDef")
                       .required("url", def.url)
                       .with_default("interval", def.interval, &yaml::read_int<uint64_t>,
                                     yaml::OnNull::KeepDefault)
                       .required("behavior", def.behavior, &read_behavior)
                       .optional("path", def.path)
                       .optional("format", def.format, &read_format)
                       .optional("inline-rules", def.inline_rules)
                       .also("payload")
                       .read(node, path));
    return RuleProviderDef(std::move(def));
  }
  if (index == 1) {
    FileRuleProviderDef def;
    SKARN_TRY_VOID(RecordReader("struct FileRuleProviderDef")
                       .required("path", def.path)
                       .optional("interval", def.interval)
                       .required("behavior", def.behavior, &read_behavior)
                       .optional("format", def.format, &read_format)
                       .optional("inline-rules", def.inline_rules)
                       .also("payload")
                       .read(node, path));
    return RuleProviderDef(std::move(def));
  }
  InlineRuleProviderDef def;
  SKARN_TRY_VOID(RecordReader("struct InlineRuleProviderDef")
                     .optional("path", def.path)
                     .required("behavior", def.behavior, &read_behavior)
                     .optional("inline-rules", def.inline_rules)
                     .also("payload")
                     .read(node, path));
  return RuleProviderDef(std::move(def));
}

Result<OutboundProxyProviderDef> read_proxy_provider(const Node& node, const Path& path) {
  if (!node.is_mapping())
    return yaml::invalid_type(path, node, "internally tagged enum OutboundProxyProviderDef");
  SKARN_TRY(size_t index, yaml::read_tag_field(node, path, "type", {"http", "file"}));
  if (index == 0) {
    OutboundHttpProvider def;
    SKARN_TRY_VOID(RecordReader("struct OutboundHttpProvider")
                       .required("url", def.url)
                       .required("interval", def.interval)
                       .required("path", def.path)
                       .required("health-check", def.health_check, &read_health_check)
                       .read(node, path));
    return OutboundProxyProviderDef(std::move(def));
  }
  OutboundFileProvider def;
  SKARN_TRY_VOID(RecordReader("struct OutboundFileProvider")
                     .required("path", def.path)
                     .optional("interval", def.interval)
                     .required("health-check", def.health_check, &read_health_check)
                     .read(node, path));
  return OutboundProxyProviderDef(std::move(def));
}

void apply_default_rule_provider_path(RuleProviderDef& def) {
  if (auto* http = std::get_if<HttpRuleProviderDef>(&def)) {
    if (!http->path) http->path = "rules/" + utils::md5_hex(http->url);
  } else if (auto* inl = std::get_if<InlineRuleProviderDef>(&def)) {
    if (!inl->path) inl->path = "rules/" + utils::md5_hex(inl->name);
  }
}

}  // namespace skarn::config
