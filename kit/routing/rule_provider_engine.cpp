/*
 * Downloads remote rule lists, turns their entries into rule lines carrying the source's target,
 * and hands these out in source order under size limits. The sources and the fetched lists, keyed
 * by source id, are shared between callers and guarded by one mutex. With a root they are also
 * kept as JSON files, which the constructor reads back. A list stays only while its source keeps
 * the same address, behaviour and target; this is checked on loading, when sources are replaced
 * and when a download ends.
 */
#include "kit/routing/rule_provider_engine.h"

#include <algorithm>

#include "kit/core/text.h"
#include "kit/rules/custom_rule_validator.h"
#include "kit/stores/json_file.h"
#include "kit/stores/routing_resource_store.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace kit {
namespace {

constexpr std::string_view kSourcesFile = "RuleProviders/sources.json";

// Whether lines fetched for `before` serve `after`: the lines carry the
// source's target and were read by its behaviour from its address.
bool same_list(const RemoteRuleSource& before, const RemoteRuleSource& after) {
  // isEnabled is left out on purpose of the comparison: it doesn't affect the lines, so switching
  // a source off and on needs no new download.
  return before.url == after.url && before.behavior == after.behavior && before.target == after.target;
}

// One file per source, named by a digest of its id, so no id can name a
// path of its own.
std::string list_file(std::string_view id) {
  return std::string(RuleProviderEngine::kDirectory) + "/" + sha256_hex(to_bytes(id)) + ".json";
}

std::string_view behavior_name(RemoteRuleSource::Behavior behavior) {
  switch (behavior) {
    case RemoteRuleSource::Behavior::domain: return "domain";
    case RemoteRuleSource::Behavior::ipcidr: return "ipcidr";
    case RemoteRuleSource::Behavior::classical: return "classical";
  }
  // Reached only by a value outside the enum, since the switch covers the named ones.
  return "domain";
}

nlohmann::json to_json(const RemoteRuleSource& s) {
  return {{"id", s.id}, {"url", s.url}, {"behavior", behavior_name(s.behavior)}, {"target", s.target},
          {"enabled", s.isEnabled}};
}

// Throws on a missing key, a wrong type or an unknown behaviour, so it has to run inside
// json_decode, as both uses in load do. The keys must stay in step with to_json.
RemoteRuleSource source_from_json(const nlohmann::json& j) {
  RemoteRuleSource s;
  s.id = j.at("id").get<std::string>();
  s.url = j.at("url").get<std::string>();
  const std::string behavior = j.at("behavior").get<std::string>();
  if (behavior == "domain") s.behavior = RemoteRuleSource::Behavior::domain;
  else if (behavior == "ipcidr") s.behavior = RemoteRuleSource::Behavior::ipcidr;
  else if (behavior == "classical") s.behavior = RemoteRuleSource::Behavior::classical;
  else throw nlohmann::json::out_of_range::create(403, "unknown behaviour " + behavior, &j);
  s.target = j.at("target").get<std::string>();
  s.isEnabled = j.at("enabled").get<bool>();
  return s;
}

// Only joins text and checks nothing; parse_remote_rules decides whether the result is a usable
// rule.
std::string remote_rule_line(std::string_view entry, const RemoteRuleSource& source) {
  using B = RemoteRuleSource::Behavior;
  switch (source.behavior) {
    case B::domain:
      // With target REJECT, "+.ads.test" and ".ads.test" both become
      // "DOMAIN-SUFFIX,ads.test,REJECT", while "ads.test" becomes "DOMAIN,ads.test,REJECT".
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

// Accepts plain text and simple YAML lists alike by going line by line rather than parsing YAML.
// Blank lines, comments and the "payload:" header are passed over silently; other lines end up
// either in lines or in droppedCount.
RemoteRuleParse parse_remote_rules(std::string_view body, const RemoteRuleSource& source) {
  RemoteRuleParse out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // A last line without a newline runs to the end of the body; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = trim_whitespace(body.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.rfind("//", 0) == 0 || line == "payload:") continue;
    // A YAML list item: "- '+.example.com'".
    if (line.front() == '-') {
      line = trim_whitespace(line.substr(1));
      // The size test keeps a lone quote character from matching itself as both the opening and
      // the closing quote.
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

// Without a root the engine works from memory alone. load takes no lock, as no other thread can
// hold the object yet.
RuleProviderEngine::RuleProviderEngine(std::shared_ptr<HttpsGetter> getter, std::optional<AppGroupRoot> root)
    : getter_(std::move(getter)), root_(std::move(root)) {
  load();
}

RuleProviderEngine& RuleProviderEngine::shared() {
  // The language runs this initialiser once, even with several threads calling. If the path or the
  // root can't be had, root stays empty and the engine still works, but nothing outlasts the
  // process.
  static RuleProviderEngine engine = [] {
    std::optional<AppGroupRoot> root;
    if (auto path = AppGroupRoot::standard_path(); path.ok()) {
      if (auto opened = AppGroupRoot::open(*path); opened.ok()) root = std::move(*opened);
    }
    return RuleProviderEngine(std::make_shared<CurlHttpsGetter>(), std::move(root));
  }();
  return engine;
}

// An unreadable sources file leaves the engine empty, while a bad list file costs just that one
// list, which a later refresh can replace.
void RuleProviderEngine::load() {
  if (!root_) return;
  auto sources = read_json_file(*root_, kSourcesFile);
  if (!sources.ok() || !*sources) return;
  auto decoded = json_decode("remote rule sources", [&] {
    // Decoded into a local vector, so one bad entry can't leave sources_ half filled.
    std::vector<RemoteRuleSource> out;
    for (const auto& j : (*sources)->at("sources")) out.push_back(source_from_json(j));
    return out;
  });
  if (!decoded.ok()) return;
  sources_ = std::move(*decoded);
  for (const RemoteRuleSource& source : sources_) {
    auto list = read_json_file(*root_, list_file(source.id));
    if (!list.ok() || !*list) continue;
    auto fetched = json_decode("remote rule list", [&] {
      return Fetched{source_from_json((*list)->at("source")), (*list)->at("lines").get<std::vector<std::string>>(),
                     date_from_unix_ms((*list)->at("fetchedAt").get<std::int64_t>())};
    });
    // The file carries the source it was fetched for. If the target changed from DIRECT to Proxy
    // since then, its lines still say DIRECT, so the list is ignored.
    if (fetched.ok() && fetched->source.id == source.id && same_list(fetched->source, source)) {
      fetched_[source.id] = std::move(*fetched);
    }
  }
}

// Takes no lock itself: setSources calls it while holding the mutex. Having no root counts as
// success.
Result<void> RuleProviderEngine::store_sources() const {
  if (!root_) return ok();
  nlohmann::json list = nlohmann::json::array();
  for (const RemoteRuleSource& source : sources_) list.push_back(to_json(source));
  return write_json_file(*root_, kSourcesFile, {{"version", 1}, {"sources", list}});
}

// Writes the source next to its lines because load compares the two before using the list.
Result<void> RuleProviderEngine::store_list(const Fetched& fetched) const {
  if (!root_) return ok();
  return write_json_file(*root_, list_file(fetched.source.id),
                         {{"version", 1},
                          {"source", to_json(fetched.source)},
                          {"fetchedAt", unix_ms(fetched.at)},
                          {"lines", fetched.lines}});
}

void RuleProviderEngine::remove_list(std::string_view id) const {
  // A list left behind is never read for another source; removing it only
  // frees the disk.
  if (root_) (void)root_->remove_file(list_file(id));
}

// The new sources take effect in memory before they are written, so an error tells of the file and
// not of the sources in use.
Result<void> RuleProviderEngine::setSources(std::vector<RemoteRuleSource> sources) {
  std::lock_guard lock(mutex_);
  sources_ = std::move(sources);
  for (auto it = fetched_.begin(); it != fetched_.end();) {
    auto source = std::find_if(sources_.begin(), sources_.end(),
                               [&](const RemoteRuleSource& s) { return s.id == it->first; });
    if (source == sources_.end() || !same_list(it->second.source, *source)) {
      // Must come before the erase, which destroys the key that it->first refers to.
      remove_list(it->first);
      it = fetched_.erase(it);
    } else {
      // The lines stay valid, but the new entry may differ in isEnabled, so the stored copy is
      // brought up to date.
      it->second.source = *source;
      ++it;
    }
  }
  return store_sources();
}

std::vector<RemoteRuleSource> RuleProviderEngine::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

// Returns the number of lines parsed. The lock is held to copy the source and again to store the
// result, so a slow server doesn't block readers. A failed download returns early and leaves the
// previous list in place. A disabled source can be refreshed too.
Result<std::int64_t> RuleProviderEngine::refresh(std::string_view id, Date now) {
  std::optional<RemoteRuleSource> source;
  {
    std::lock_guard lock(mutex_);
    for (const RemoteRuleSource& s : sources_)
      if (s.id == id) source = s;
  }
  if (!source) return make_error("ruleProviderNotFound", "No remote rule list has this id.");
  // The download runs without the lock; a list whose source was removed or
  // changed meanwhile is dropped.
  KIT_TRY(HttpsResponse response, getter_->get(HttpsRequest{source->url, {}, kMaximumListBytes, std::chrono::seconds(120)}));
  if (response.status < 200 || response.status > 299)
    return make_error("ruleProviderFailed",
                      "The rule list server answered with HTTP status " + std::to_string(response.status) + ".");
  RemoteRuleParse parsed = parse_remote_rules(to_string(response.body), *source);
  const auto count = static_cast<std::int64_t>(parsed.lines.size());
  std::lock_guard lock(mutex_);
  auto current = std::find_if(sources_.begin(), sources_.end(), [&](const RemoteRuleSource& s) { return s.id == id; });
  // The source is looked up again because setSources may have run during the download. The count
  // is still returned, though nothing is stored.
  if (current == sources_.end() || !same_list(*source, *current)) return count;
  Fetched fetched{*current, std::move(parsed.lines), now};
  // The file goes first: if writing fails, the error is returned and the earlier list stays in
  // memory.
  KIT_TRY_VOID(store_list(fetched));
  fetched_[std::string(id)] = std::move(fetched);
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
    // The subtraction can't wrap, since the loop ends once out reaches totalLimit. With limits 2
    // and 3 and lists of 3 and 2 lines, the first gives min(2, 3, 3) = 2 and the second min(2, 2,
    // 1) = 1.
    const std::size_t take = std::min({perProviderLimit, it->second.lines.size(), totalLimit - out.size()});
    out.insert(out.end(), it->second.lines.begin(), it->second.lines.begin() + static_cast<std::ptrdiff_t>(take));
    if (out.size() >= totalLimit) break;
  }
  return out;
}

std::optional<Date> RuleProviderEngine::lastRefreshedAt(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = fetched_.find(id);
  // Empty when no list is held for the id, which is also the case after a change of target has
  // discarded it.
  return it == fetched_.end() ? std::nullopt : std::optional<Date>(it->second.at);
}

}  // namespace kit
