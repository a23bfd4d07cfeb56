/*
 * Rewrites a profile's YAML text so that extra rule lines stand in its top-level rule list, and
 * stores the switch for the domestic part. The lines to add are collected first, with one set
 * dropping repeats among them. A sequence written directly under the root's own key is edited by
 * inserting items, while another shape is replaced by, or appended as, a newly written flow list.
 * The rewrite doesn't read the switch itself: the caller passes the value in.
 */
#include "kit/routing/domestic_routing_optimizer.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "kit/core/text.h"
#include "kit/profiles/rule_line.h"
#include "kit/profiles/yaml_source_document.h"

namespace kit {
namespace {

std::string upper_rule_word(std::string_view line) {
  // Without a comma, find gives npos and substr takes the whole line, so a bare "match" still
  // yields "MATCH".
  std::string kind(trim_whitespace(line.substr(0, line.find(','))));
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes
  // beyond ASCII may have.
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kind;
}

}  // namespace

bool DomesticRoutingOptimizer::isEnabled(const Defaults& defaults) {
  auto stored = defaults.boolean(kEnabledKey);
  return stored.ok() && stored->value_or(false);
}

Result<void> DomesticRoutingOptimizer::setEnabled(Defaults& defaults, bool enabled) {
  return defaults.set(kEnabledKey, DefaultsValue(enabled));
}

Result<std::string> DomesticRoutingOptimizer::optimizedProfile(std::string_view yaml,
                                                               const std::vector<CustomRule>& customRules,
                                                               const std::vector<std::string>& remoteRules,
                                                               bool domesticRouting) {
  KIT_TRY(YamlSourceDocument doc, YamlSourceDocument::parse(yaml));
  const std::size_t root = doc.resolved(doc.root());
  if (doc.node(root).kind != YamlSourceNode::Kind::mapping)
    return make_error("invalidProfile", "the profile's top level is not a mapping");

  std::vector<std::string> leading = engine_custom_rule_lines(customRules);
  // Seeded with the custom lines, so a remote or domestic line that equals one is dropped and the
  // custom one keeps its place. The profile's own rules are not entered.
  std::set<std::string> seen(leading.begin(), leading.end());
  for (const std::string& remote : remoteRules) {
    std::string line(trim_whitespace(remote));
    if (line.empty() || !engine_reads_rule_line(line) || !seen.insert(line).second) continue;
    leading.push_back(std::move(line));
  }

  const auto rules = doc.find(root, "rules");
  const bool own = doc.find_own(root, "rules").has_value() && rules &&
                   doc.node(*rules).kind == YamlSourceNode::Kind::sequence;
  std::vector<std::size_t> items = rules ? doc.items(*rules) : std::vector<std::size_t>{};
  // Where domestic rules go: before the final MATCH, else at the end.
  std::size_t match_at = items.size();
  // The search ends at the first MATCH. A list of one DOMAIN-SUFFIX rule and then MATCH gives 1; a
  // list without MATCH leaves match_at at the item count.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = doc.scalar(items[i]);
    if (text && upper_rule_word(*text) == "MATCH") {
      match_at = i;
      break;
    }
  }
  std::vector<std::string> domestic;
  if (domesticRouting) {
    for (const char* line : {kDomesticSiteRule, kDomesticAddressRule})
      if (seen.insert(line).second) domestic.push_back(line);
  }
  if (leading.empty() && domestic.empty()) return std::string(yaml);

  auto quoted = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(yaml_flow_scalar(l));
    return out;
  };
  YamlTextEditor editor(doc);
  if (own) {
    // Here both groups belong at index 0, also when the list is empty. One insertion fixes their
    // order, custom and remote lines before domestic ones.
    if (match_at == 0) {
      std::vector<std::string> both = leading;
      both.insert(both.end(), domestic.begin(), domestic.end());
      KIT_TRY_VOID(editor.insert_items(*rules, 0, quoted(both)));
    } else {
      KIT_TRY_VOID(editor.insert_items(*rules, 0, quoted(leading)));
      // match_at counts the items of the parsed text, so it isn't shifted by the lines just
      // inserted in front.
      KIT_TRY_VOID(editor.insert_items(*rules, match_at, quoted(domestic)));
    }
  } else {
    // No list of its own (absent, an alias or merged in): one written out.
    std::vector<std::string> all = leading;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i == match_at) all.insert(all.end(), domestic.begin(), domestic.end());
      KIT_TRY(std::string t, doc.flow_text(items[i]));
      all.push_back(std::move(t));
    }
    // The loop stops before i reaches items.size(), so without a MATCH the domestic lines are
    // still to be added.
    if (match_at == items.size()) all.insert(all.end(), domestic.begin(), domestic.end());
    std::string list = "[";
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Text from flow_text is YAML already and goes in as it is. The added lines are bare, and
      // their commas would split them inside a flow list, so they pass through yaml_flow_scalar.
      const bool written = i >= leading.size() && std::find(domestic.begin(), domestic.end(), all[i]) == domestic.end();
      list += (i ? ", " : "") + (written ? all[i] : yaml_flow_scalar(all[i]));
    }
    list += "]";
    if (doc.find_own(root, "rules")) {
      KIT_TRY_VOID(editor.replace(*doc.find_own(root, "rules"), std::move(list)));
    } else {
      KIT_TRY_VOID(editor.append_entry(root, "rules", std::move(list)));
    }
  }
  return editor.finish();
}

}  // namespace kit
