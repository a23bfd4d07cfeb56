/*
 * Reads the entries of `rule-providers` and `proxy-providers` into one variant per entry, and
 * gives kinds, behaviors and formats back as text. An entry's `type` is matched first, and its
 * index picks the record whose field declarations then read the other values. Word lists, enum
 * values and variant alternatives must keep one common order, since an index from one is used
 * directly in another. The readers leave `name` empty; it has to be set before
 * apply_default_rule_provider_path, which hashes it for inline entries.
 */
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

// read_variant gives the position of the matched word and the cast makes it the enum value:
// `ipcidr` is at position 1, which is Ipcidr.
Result<RuleSetBehavior> read_behavior(const Node& node, const Path& path) {
  SKARN_TRY(size_t i, yaml::read_variant(node, path, {"domain", "ipcidr", "classical"},
                                         "enum RuleSetBehavior"));
  return static_cast<RuleSetBehavior>(i);
}

Result<RuleSetFormat> read_format(const Node& node, const Path& path) {
  SKARN_TRY(size_t i, yaml::read_variant(node, path, {"yaml", "text", "mrs"}, "enum RuleSetFormat"));
  return static_cast<RuleSetFormat>(i);
}

// `lazy` stays empty when the profile leaves it out, so that case can still be told from an
// explicit false.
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

// The fields of each kind are declared in its record's order, which is also
// the order of the sequence form ([http, url, interval, ...]).
Result<RuleProviderDef> read_rule_provider(const Node& node, const Path& path) {
  SKARN_TRY(yaml::KindedRecord entry,
            yaml::KindedRecord::read(node, path, "type", {"http", "file", "inline"},
                                     "internally tagged enum RuleProviderDef"));
  if (entry.kind() == 0) {
    HttpRuleProviderDef def;
    RecordReader reader("struct HttpRuleProviderDef");
    // A null or absent `interval` leaves the zero set in the struct. `also` gives a second
    // spelling to the field declared just before it, so it must stay right after `inline-rules`; a
    // profile with both spellings is refused as a duplicate.
    reader.required("url", def.url)
        .with_default("interval", def.interval, &yaml::read_int<uint64_t>,
                      yaml::OnNull::KeepDefault)
        .required("behavior", def.behavior, &read_behavior)
        .optional("path", def.path)
        .optional("format", def.format, &read_format)
        .optional("inline-rules", def.inline_rules)
        .also("payload");
    // The reader writes into `def` during this call, so `def` may be moved from only afterwards.
    SKARN_TRY_VOID(entry.read_fields(reader));
    return RuleProviderDef(std::move(def));
  }
  if (entry.kind() == 1) {
    FileRuleProviderDef def;
    RecordReader reader("struct FileRuleProviderDef");
    // `path` is required for this kind, which is why no default is ever computed for it.
    reader.required("path", def.path)
        .optional("interval", def.interval)
        .required("behavior", def.behavior, &read_behavior)
        .optional("format", def.format, &read_format)
        .optional("inline-rules", def.inline_rules)
        .also("payload");
    SKARN_TRY_VOID(entry.read_fields(reader));
    return RuleProviderDef(std::move(def));
  }
  // Only index 2, `inline`, gets this far, as the two other kinds have returned above.
  InlineRuleProviderDef def;
  RecordReader reader("struct InlineRuleProviderDef");
  reader.optional("path", def.path)
      .required("behavior", def.behavior, &read_behavior)
      .optional("inline-rules", def.inline_rules)
      .also("payload");
  SKARN_TRY_VOID(entry.read_fields(reader));
  return RuleProviderDef(std::move(def));
}

Result<OutboundProxyProviderDef> read_proxy_provider(const Node& node, const Path& path) {
  SKARN_TRY(yaml::KindedRecord entry,
            yaml::KindedRecord::read(node, path, "type", {"http", "file"},
                                     "internally tagged enum OutboundProxyProviderDef"));
  if (entry.kind() == 0) {
    OutboundHttpProvider def;
    RecordReader reader("struct OutboundHttpProvider");
    // Unlike the http rule provider, this kind has no default for `interval`: leaving it out or
    // giving null is an error.
    reader.required("url", def.url)
        .required("interval", def.interval)
        .required("path", def.path)
        .required("health-check", def.health_check, &read_health_check);
    SKARN_TRY_VOID(entry.read_fields(reader));
    return OutboundProxyProviderDef(std::move(def));
  }
  OutboundFileProvider def;
  RecordReader reader("struct OutboundFileProvider");
  reader.required("path", def.path)
      .optional("interval", def.interval)
      .required("health-check", def.health_check, &read_health_check);
  SKARN_TRY_VOID(entry.read_fields(reader));
  return OutboundProxyProviderDef(std::move(def));
}

void apply_default_rule_provider_path(RuleProviderDef& def) {
  // Two http entries with the same url and no path get the same path. An inline entry has no url,
  // so its name serves instead. A file entry matches neither branch.
  if (auto* http = std::get_if<HttpRuleProviderDef>(&def)) {
    if (!http->path) http->path = "rules/" + utils::md5_hex(http->url);
  } else if (auto* inl = std::get_if<InlineRuleProviderDef>(&def)) {
    if (!inl->path) inl->path = "rules/" + utils::md5_hex(inl->name);
  }
}

}  // namespace skarn::config
