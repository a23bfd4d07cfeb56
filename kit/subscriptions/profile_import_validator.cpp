#include "kit/subscriptions/profile_import_validator.h"

#include "kit/core/bytes.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/profiles/yaml_source_document.h"
#include "skarn-lib/config/internal/convert.h"
#include "skarn-lib/config/load_config.h"

namespace kit {
namespace {

// The reader's words as the user reads them: the engine's prefixes
// ("invalid config: ", its YAML parser's) and type names are for the
// engine's callers, which match them; the user is told what is wrong.
std::string reader_sentence(std::string text) {
  constexpr std::string_view kInvalid = "invalid config: ";
  constexpr std::string_view kUnparsed = "couldn't not parse config content: ";
  if (text.starts_with(kInvalid)) text.erase(0, kInvalid.size());
  if (text.starts_with(kUnparsed)) text = "it is not valid YAML (" + text.substr(kUnparsed.size()) + ")";
  for (const auto& [type, words] : {std::pair<std::string_view, std::string_view>{"expected u16", "expected a whole number from 0 to 65535"},
                                    {"expected u8", "expected a whole number from 0 to 255"},
                                    {"expected u32", "expected a whole number"},
                                    {"expected u64", "expected a whole number"}}) {
    for (auto at = text.find(type); at != std::string::npos; at = text.find(type, at + words.size())) {
      text.replace(at, type.size(), words);
    }
  }
  return text;
}

// Keys under which a profile would hand a command line to be started. The
// engine never runs programs, so a profile carrying one was written for a
// tool that does; taking it silently would drop what its author relies on,
// and keeping it would leave a command waiting in the library.
constexpr std::string_view kExecutableKeys[] = {"command", "exec", "executable", "program", "script", "shell"};

// The sections whose keys are names the user chose (a rule provider, a
// proxy provider, a sub-rule set, a host, a domain's name servers), at the
// top level or under "dns": such a key names something, it sets nothing,
// so a provider called "script" or a host called "shell" runs nothing.
constexpr std::string_view kNamedSections[] = {"rule-providers", "proxy-providers", "sub-rules", "hosts"};
constexpr std::string_view kNamedDNSSections[] = {"hosts", "nameserver-policy", "proxy-server-nameserver-policy"};

// The key under which `index` is a mapping's value, and that mapping.
std::optional<std::pair<std::string, std::size_t>> owning_key(const YamlSourceDocument& doc, std::size_t index) {
  const std::size_t parent = doc.node(index).parent;
  if (parent == SIZE_MAX || doc.node(parent).kind != YamlSourceNode::Kind::mapping) return std::nullopt;
  const auto& children = doc.node(parent).children;
  for (std::size_t k = 1; k < children.size(); k += 2) {
    if (children[k] != index) continue;
    auto key = doc.scalar(children[k - 1]);
    if (!key) return std::nullopt;
    return std::pair{std::move(*key), parent};
  }
  return std::nullopt;
}

bool holds_names(const YamlSourceDocument& doc, std::size_t mapping) {
  const auto owner = owning_key(doc, mapping);
  if (!owner) return false;
  const std::string& key = owner->first;
  const std::size_t parent = owner->second;
  auto among = [&key](const auto& names) {
    for (std::string_view name : names)
      if (key == name) return true;
    return false;
  };
  if (parent == doc.root()) return among(kNamedSections);
  const auto dns = owning_key(doc, parent);
  return dns && dns->first == "dns" && dns->second == doc.root() && among(kNamedDNSSections);
}

std::optional<std::string> executable_key(const YamlSourceDocument& doc) {
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const YamlSourceNode& node = doc.node(i);
    if (node.kind != YamlSourceNode::Kind::mapping || holds_names(doc, i)) continue;
    for (std::size_t k = 0; k < node.children.size(); k += 2) {
      const auto key = doc.scalar(node.children[k]);
      if (!key) continue;
      for (std::string_view executable : kExecutableKeys)
        if (*key == executable) return *key;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ProfileImportReport> ProfileImportValidator::validate(ByteView data, bool allowsApplicationRules,
                                                             const std::function<bool()>& cancellationCheck) {
  auto cancelled = [&] { return cancellationCheck && cancellationCheck(); };
  const Error stop = make_error("importCancelled", "The import was cancelled.");
  if (data.size() > kMaximumBytes) {
    const auto size = static_cast<std::int64_t>(data.size());
    return make_error("profileTooLarge", "The profile is too large (" + std::to_string(size) + " bytes).", {size});
  }
  const std::string text = to_string(data);
  if (!is_valid_utf8(text)) return make_error("profileNotUTF8", "The profile is not UTF-8 text.");
  if (cancelled()) return stop;
  auto raw = skarn::config::parse_config_content(text);
  if (!raw.ok()) return make_error("invalidProfile", "The profile cannot be read: " + reader_sentence(raw.error().text()) + ".");
  if (cancelled()) return stop;
  if (auto doc = YamlSourceDocument::parse(text); doc.ok()) {
    if (auto key = executable_key(*doc))
      return make_error("executableProfileKey", "The executable profile key \u2018" + *key + "\u2019 is not allowed.",
                        {*key});
  }
  if (cancelled()) return stop;
  KIT_TRY(ProfileConfigurationSummary summary, ProfileConfigurationInspector::inspect(text, {}));
  if (cancelled()) return stop;
  if (summary.proxyCount == 0 && summary.proxyProviderCount == 0 && summary.proxyGroupCount == 0)
    return make_error("emptyProfile", "The profile has no proxies, proxy providers or proxy groups.");
  if (!allowsApplicationRules) {
    for (const RuleConfigurationSummary& rule : summary.rules)
      if (rule.kind == "VESK-APP")
        return make_error("applicationRulesNotAllowed",
                          "The profile contains application rules. Add application rules on the Rules page instead.");
  }
  // The engine's own reader, as `skarn check` runs it: a profile the engine
  // would refuse at connect (a port out of range, a group naming a missing
  // member) is refused here with the reader's words.
  auto converted = skarn::config::convert_raw_config(std::move(raw).value());
  if (!converted.ok()) return make_error("invalidProfile", "The profile cannot be read: " + reader_sentence(converted.error().display()) + ".");
  return ProfileImportReport{summary.proxyCount, summary.proxyProviderCount, summary.ruleCount};
}

}  // namespace kit
