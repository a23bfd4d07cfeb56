#include "kit/routing/rule_provider_engine.h"

#include <algorithm>

#include "kit/core/text.h"
#include "kit/rules/custom_rule_validator.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace kit {
namespace {

std::string remote_rule_line(std::string_view entry, const RemoteRuleSource& source) {
  using B = RemoteRuleSource::Behavior;
  switch (source.behavior) {
    case B::domain:
      if (entry.rfind("+.", 0) == 0) return "DOMAIN-SUFFIX," + std::string(entry.substr(2)) + "," + source.target;
      if (entry.rfind(".", 0) == 0) return "DOMAIN-SUFFIX," + std::string(entry.substr(1)) + "," + source.target;
      return "DOMAIN," + std::string(entry) + "," + source.target;
    case B::ipcidr:
      return (entry.find(':') != std::string_view::npos ? "IP-CIDR6," : "IP-CIDR,") + std::string(entry) + "," +
             source.target + ",no-resolve";
    case B::classical: {
      // The target goes after the payload, before options such as no-resolve.
      const std::string line(entry);
      if (auto no_resolve = line.rfind(",no-resolve"); no_resolve != std::string::npos &&
                                                      no_resolve + 11 == line.size())
        return line.substr(0, no_resolve) + "," + source.target + ",no-resolve";
      return line + "," + source.target;
    }
  }
  return {};
}

}  // namespace

RemoteRuleParse parse_remote_rules(std::string_view body, const RemoteRuleSource& source) {
  RemoteRuleParse out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = trim_whitespace(body.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.rfind("//", 0) == 0 || line == "payload:") continue;
    // A YAML list item: "- '+.example.com'".
    if (line.front() == '-') {
      line = trim_whitespace(line.substr(1));
      if (line.size() >= 2 && (line.front() == '\'' || line.front() == '"') && line.back() == line.front())
        line = line.substr(1, line.size() - 2);
    }
    std::string rule = remote_rule_line(line, source);
    // Names and networks get the custom rules' checks; every line the
    // engine's reader.
    bool valid = !line.empty() && skarn::config::parse_rule_line(rule).ok();
    if (valid && source.behavior != RemoteRuleSource::Behavior::classical) {
      auto as_rule = parse_custom_rule(rule, {});
      valid = as_rule.ok();
    }
    if (!valid) {
      ++out.droppedCount;
      continue;
    }
    out.lines.push_back(std::move(rule));
  }
  return out;
}

RuleProviderEngine& RuleProviderEngine::shared() {
  static RuleProviderEngine engine(std::make_shared<CurlHttpsGetter>());
  return engine;
}

void RuleProviderEngine::setSources(std::vector<RemoteRuleSource> sources) {
  std::lock_guard lock(mutex_);
  sources_ = std::move(sources);
  std::erase_if(fetched_, [&](const auto& entry) {
    return std::none_of(sources_.begin(), sources_.end(), [&](const RemoteRuleSource& s) { return s.id == entry.first; });
  });
}

std::vector<RemoteRuleSource> RuleProviderEngine::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

Result<std::int64_t> RuleProviderEngine::refresh(std::string_view id, Date now) {
  std::optional<RemoteRuleSource> source;
  {
    std::lock_guard lock(mutex_);
    for (const RemoteRuleSource& s : sources_)
      if (s.id == id) source = s;
  }
  if (!source) return make_error("ruleProviderNotFound", "No remote rule list has this id.");
  // The download runs without the lock; a list removed meanwhile is dropped.
  KIT_TRY(HttpsResponse response, getter_->get(HttpsRequest{source->url, {}, kMaximumListBytes, std::chrono::seconds(120)}));
  if (response.status < 200 || response.status > 299)
    return make_error("ruleProviderFailed",
                      "The rule list server answered with HTTP status " + std::to_string(response.status) + ".");
  RemoteRuleParse parsed = parse_remote_rules(to_string(response.body), *source);
  const auto count = static_cast<std::int64_t>(parsed.lines.size());
  std::lock_guard lock(mutex_);
  if (std::any_of(sources_.begin(), sources_.end(), [&](const RemoteRuleSource& s) { return s.id == id; }))
    fetched_[std::string(id)] = Fetched{std::move(parsed.lines), now};
  return count;
}

std::vector<std::string> RuleProviderEngine::remoteRuleLines(std::size_t perProviderLimit,
                                                              std::size_t totalLimit) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const RemoteRuleSource& s : sources_) {
    if (!s.isEnabled) continue;
    auto it = fetched_.find(s.id);
    if (it == fetched_.end()) continue;
    const std::size_t take = std::min({perProviderLimit, it->second.lines.size(), totalLimit - out.size()});
    out.insert(out.end(), it->second.lines.begin(), it->second.lines.begin() + static_cast<std::ptrdiff_t>(take));
    if (out.size() >= totalLimit) break;
  }
  return out;
}

std::optional<Date> RuleProviderEngine::lastRefreshedAt(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = fetched_.find(id);
  return it == fetched_.end() ? std::nullopt : std::optional<Date>(it->second.at);
}

}  // namespace kit
