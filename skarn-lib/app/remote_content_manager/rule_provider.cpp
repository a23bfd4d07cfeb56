/*
 * Turns rule-set bytes or inline lines into one searchable content and answers whether a session
 * matches it. With a vehicle, the fetcher passes bytes to a callback that runs Shared::parse and
 * then, except for the Mrs format, build_rule_set; without one, initialize() builds the content
 * from the inline lines. The settings and the current content live in Shared, where replace()
 * swaps the content whole under an exclusive lock and readers take a shared one. create() installs
 * an empty content first, so a search made before initialize() has something to read.
 */
#include "skarn-lib/app/remote_content_manager/rule_provider.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "skarn-lib/app/router/mrs/mrs_reader.h"
#include "skarn-lib/app/router/rule_factory.h"
#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/common/utils/rfc3339.h"
#include "skarn-lib/config/rules/rule_line_parser.h"
#include "skarn-lib/config/trim.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::app::remote {

namespace {
constexpr std::string_view kLog = "skarn::app::remote_content_manager::rule_provider";

// Works in two passes, first parsing the lines and then making the matchers, because the index
// needs the full list of both. One bad line fails the whole set.
Result<RuleSetContentPtr> build_classical(const std::vector<std::string>& lines, const router::RuleContext& context) {
  std::vector<config::ParsedRule> records;
  records.reserve(lines.size());
  for (const auto& line : lines) {
    auto parts = config::split_rule_parts(line);
    // A line needs a type and a payload. "DOMAIN,example.com" has two parts and no options; the
    // check also keeps begin() + 2 below within the vector.
    if (parts.size() < 2) return SkarnError::invalid_config(fmt::format("invalid rule line: {}", line));
    std::vector<std::string_view> options(parts.begin() + 2, parts.end());
    SKARN_TRY(config::ParsedRule record, config::parse_rule_without_target(parts[0], parts[1], options));
    records.push_back(std::move(record));
  }
  ClassicalRules rules;
  // Plain pointers to the matchers, taken before each owner is moved into rules.matchers. The move
  // does not change a matcher's address, so they stay good for building the index.
  std::vector<const router::RuleMatcher*> views;
  for (const auto& record : records) {
    SKARN_TRY(router::RuleMatcherPtr matcher, router::make_rule_matcher(record, context));
    views.push_back(matcher.get());
    rules.matchers.push_back(std::move(matcher));
  }
  // Both lists were filled in the same order, so position i is the same rule in each.
  rules.index = router::RuleIndex(records, views);
  return std::make_shared<const RuleSetContent>(std::move(rules));
}

}  // namespace

Result<RuleSetContentPtr> build_rule_set(config::RuleSetBehavior behavior, const std::vector<std::string>& lines,
                                         mmdb::MmdbLookup country_db,
                                         std::shared_ptr<const geodata::GeoDataLookup> geosite) {
  switch (behavior) {
    case config::RuleSetBehavior::Classical:
      return build_classical(lines, router::RuleContext{std::move(country_db), std::move(geosite), nullptr});
    case config::RuleSetBehavior::Ipcidr: {
      CidrTrie trie;
      // Lines go in one by one, and one that does not parse does not stop the build.
      for (const auto& line : lines) trie.insert(line);
      return std::make_shared<const RuleSetContent>(std::move(trie));
    }
    case config::RuleSetBehavior::Domain: {
      StringTrie<bool> trie;
      // The trie wants a value for each entry, so one shared `true` serves them all.
      auto yes = std::make_shared<const bool>(true);
      for (const auto& line : lines) trie.insert(line, yes);
      // The trie is only a building step: the set made from it is kept and the trie is dropped on
      // return.
      return std::make_shared<const RuleSetContent>(DomainSet::from_trie(trie));
    }
  }
  // Reached only with a value outside the three cases above.
  return SkarnError::other("unknown rule-set behavior");
}

// Kept apart from RuleProvider so that the fetcher's callbacks can refer to it weakly. The
// settings are written in create() and only read afterwards, so the mutex guards just `content`.
struct RuleProvider::Shared {
  std::string name;
  config::RuleSetBehavior behavior;
  config::RuleSetFormat format;
  std::optional<std::vector<std::string>> inline_rules;
  mmdb::MmdbLookup country_db;
  std::shared_ptr<const geodata::GeoDataLookup> geosite;

  mutable std::shared_mutex mutex;
  // Not null once create() has returned; search() dereferences it without a test.
  RuleSetContentPtr content;

  // Reads only the settings and takes no lock, so a long parse does not get in the way of
  // searches. The result is returned, and the caller decides whether to install it.
  Result<RuleSetContentPtr> parse(std::string_view bytes) const {
    std::vector<std::string> lines;
    switch (format) {
      case config::RuleSetFormat::Mrs: {
        // The cast carries the number over, so the two enums must give the same behavior the same
        // value. The reader yields finished sets, so this case returns without going through
        // build_rule_set.
        auto read = skarn::router::read_mrs(bytes, name, static_cast<skarn::router::RuleSetBehavior>(behavior));
        if (!read.ok()) return std::move(read).error();
        return std::visit([](auto&& set) { return std::make_shared<const RuleSetContent>(std::move(set)); },
                          std::move(read).value());
      }
      case config::RuleSetFormat::Yaml: {
        auto document = config::yaml::parse_document(bytes);
        if (!document.ok()) {
          return SkarnError::other(fmt::format("rule provider parse error (yaml) {}: {}", name,
                                               document.error().display()));
        }
        // A document that is not a mapping gives null here and so gets the same error as one
        // without the field.
        const auto* payload = document->is_mapping() ? document->find("payload") : nullptr;
        if (payload == nullptr || !payload->is_sequence()) {
          return SkarnError::other(fmt::format("rule provider parse error (yaml) {}: missing field `payload`", name));
        }
        // Inline rules go before the payload here but after the file's lines in the Text case.
        // Classical content keeps that order, and rule_lines() shows it.
        if (inline_rules) lines = *inline_rules;
        for (const auto& item : payload->items()) {
          // Refuses nested lists and mappings as well as empty items; one such entry fails the
          // whole document.
          if (!item.is_scalar() || item.is_null()) {
            return SkarnError::other(fmt::format("rule provider parse error (yaml) {}: payload entries must be text",
                                                 name));
          }
          lines.push_back(item.text());
        }
        break;
      }
      case config::RuleSetFormat::Text: {
        // Checked on the whole input first, so no line is taken from a file that turns out to be
        // bad further on.
        if (!valid_utf8(bytes)) {
          return SkarnError::other(
              fmt::format("invalid utf-8 in text rule provider {}: invalid utf-8 sequence", name));
        }
        std::string_view rest = bytes;
        while (!rest.empty()) {
          const auto end = rest.find('\n');
          std::string_view line = rest.substr(0, end);
          // The last line may lack a newline: substr then took everything left, and the empty rest
          // ends the loop.
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          if (line.ends_with('\r')) line.remove_suffix(1);
          line = config::trim(line);
          // Comments count only at the start of a trimmed line. The input "a\r\n# b\n c" gives "a"
          // and "c".
          if (line.empty() || line.starts_with('#') || line.starts_with("//")) continue;
          lines.emplace_back(line);
        }
        if (inline_rules) lines.insert(lines.end(), inline_rules->begin(), inline_rules->end());
        break;
      }
    }
    return build_rule_set(behavior, lines, country_db, geosite);
  }

  void replace(RuleSetContentPtr fresh) {
    // Declared outside the locked block so that it outlives the lock. Freeing a large set under it
    // would lengthen the time in which search() finds the provider busy.
    RuleSetContentPtr old;
    {
      std::unique_lock lock(mutex);
      log::trace(kLog, "updated rules for provider: {}", name);
      old = std::exchange(content, std::move(fresh));
    }
    // The old content is freed here, outside the lock.
  }

  static bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The top bits of the first byte give the length. 0xC3 shifted right by 5 is 6, so two
      // bytes; 0x80 fits no pattern and gives 0, which is refused.
      std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
      // Also catches a sequence cut off by the end of the text, so the loop below stays in range.
      if (length == 0 || i + length > text.size()) return false;
      for (std::size_t k = 1; k < length; ++k) {
        // Each following byte must have 10 as its top bits: 0xA9 & 0xc0 is 0x80 and passes.
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
      }
      i += length;
    }
    return true;
  }
};

std::shared_ptr<RuleProvider> RuleProvider::create(Options options) {
  auto shared = std::make_shared<Shared>();
  shared->name = std::move(options.name);
  shared->behavior = options.behavior;
  shared->format = options.format;
  shared->inline_rules = std::move(options.inline_rules);
  shared->country_db = std::move(options.country_db);
  shared->geosite = std::move(options.geosite);
  // The empty content already has the kind that belongs to the behavior, so search() takes the
  // same branch before and after the first load.
  switch (shared->behavior) {
    case config::RuleSetBehavior::Domain: shared->content = std::make_shared<const RuleSetContent>(DomainSet()); break;
    case config::RuleSetBehavior::Ipcidr: shared->content = std::make_shared<const RuleSetContent>(CidrTrie()); break;
    case config::RuleSetBehavior::Classical:
      shared->content = std::make_shared<const RuleSetContent>(ClassicalRules{});
      break;
  }
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<RuleProvider> provider(new RuleProvider(shared));
  if (options.vehicle) {
    // The callbacks do not keep the content alive. If one runs after the provider is gone, the
    // parser reports an error and the update does nothing.
    std::weak_ptr<Shared> weak = shared;
    auto parser = [weak](std::string_view bytes) -> Result<RuleSetContentPtr> {
      auto self = weak.lock();
      if (!self) return SkarnError::other("rule provider is gone");
      return self->parse(bytes);
    };
    auto on_update = [weak](RuleSetContentPtr content) -> asio::awaitable<void> {
      if (auto self = weak.lock()) self->replace(std::move(content));
      co_return;
    };
    // Made only when there is a vehicle; the other methods take an empty fetcher_ to mean an
    // inline provider. The name comes from `shared` because options.name has been moved from.
    provider->fetcher_.emplace(shared->name, options.interval, std::move(options.vehicle), std::move(parser),
                               std::move(on_update), options.flow_only);
  }
  return provider;
}

const std::string& RuleProvider::name() const { return shared_->name; }
config::RuleSetBehavior RuleProvider::behavior() const { return shared_->behavior; }
config::RuleSetFormat RuleProvider::format() const { return shared_->format; }
Result<RuleSetContentPtr> RuleProvider::parse(std::string_view bytes) const { return shared_->parse(bytes); }

ProviderVehicleType RuleProvider::vehicle_type() const {
  return fetcher_ ? fetcher_->vehicle_type() : ProviderVehicleType::Inline;
}

bool RuleProvider::search(const session::Session& session) const {
  // Tries the lock instead of waiting, so a session being routed is not held up by a swap; the
  // price is a "no match" for that moment.
  std::shared_lock lock(shared_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    log::debug(kLog, "rule provider {} is busy", shared_->name);
    return false;
  }
  // This reference is good only while the lock is held, since replace() needs the lock exclusively
  // to drop the content.
  const RuleSetContent& content = *shared_->content;
  if (const auto* domains = std::get_if<DomainSet>(&content)) {
    // A destination without a domain is looked up by its host text instead.
    if (const auto* domain = session.destination.domain()) return domains->contains(domain->name);
    return domains->contains(session.destination.host());
  }
  if (const auto* networks = std::get_if<CidrTrie>(&content)) {
    // A destination that yields no address does not match.
    const auto address = session.destination.try_to_ip();
    return address && networks->contains(*address);
  }
  const auto& rules = std::get<ClassicalRules>(content);
  // Only whether some rule matches counts here; its position is not passed on.
  return rules.index.first_match(session) != router::RuleIndex::kNone;
}

asio::awaitable<Result<void>> RuleProvider::initialize() {
  log::debug(kLog, "initializing rule provider {}", shared_->name);
  if (fetcher_) {
    log::trace(kLog, "initializing rule provider {} with fetcher", shared_->name);
    Result<RuleSetContentPtr> first = co_await fetcher_->initial();
    // On failure the content stays as it was, which on a first call is the empty one from
    // create().
    if (!first.ok()) co_return std::move(first).error();
    shared_->replace(std::move(*first));
    // Watching begins only after a successful load. If it cannot start, that is logged and
    // initialize() still succeeds, because the rules are already in place.
    if (fetcher_->vehicle_type() == ProviderVehicleType::File) {
      Result<void> watching = fetcher_->watch(co_await asio::this_coro::executor);
      if (!watching.ok()) {
        log::warn(kLog, "rule provider '{}': live file watching unavailable, falling back to interval polling: {}",
                  shared_->name, watching.error().display());
      }
    }
    co_return Result<void>{};
  }
  log::trace(kLog, "initializing inline rule provider {}", shared_->name);
  // A lasting empty list lets the expression below bind to a const reference without copying the
  // inline rules.
  static const std::vector<std::string> kNone;
  auto built = build_rule_set(shared_->behavior, shared_->inline_rules ? *shared_->inline_rules : kNone,
                              shared_->country_db, shared_->geosite);
  if (!built.ok()) {
    co_return SkarnError::other(
        fmt::format("failed to initialize inline rule provider {}: {}", shared_->name, built.error().display()));
  }
  shared_->replace(std::move(*built));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RuleProvider::update() {
  // An inline provider has nothing to fetch, so a refresh succeeds without touching the content.
  if (!fetcher_) {
    log::trace(kLog, "no fetcher for rule provider {}", shared_->name);
    co_return Result<void>{};
  }
  auto refreshed = co_await fetcher_->update_inner();
  // A failed refresh returns before replace(), so the rules loaded earlier stay in use.
  if (!refreshed.ok()) co_return std::move(refreshed).error();
  log::debug(kLog, "rule provider {} updated. same? {}", shared_->name, refreshed->second);
  // `second` is true when the fetched data is the same as before; the current content is then kept
  // and no lock is taken.
  if (!refreshed->second) shared_->replace(std::move(refreshed->first));
  co_return Result<void>{};
}

nlohmann::json RuleProvider::as_map() const {
  nlohmann::json view{{"name", shared_->name},
                      {"type", "Rule"},
                      {"vehicleType", vehicle_type_name(vehicle_type())},
                      {"behavior", shared_->behavior == config::RuleSetBehavior::Domain   ? "Domain"
                                   : shared_->behavior == config::RuleSetBehavior::Ipcidr ? "IPCIDR"
                                                                                          : "Classical"},
                      {"format", config::rule_set_format_name(shared_->format)}};
  // An inline provider has no fetch time, so the key is left out.
  if (fetcher_) view["updatedAt"] = utils::rfc3339_utc(fetcher_->updated_at());
  return view;
}

std::vector<std::string> RuleProvider::rule_lines(std::size_t limit) const {
  // Waits for the lock, unlike search(), so a listing made during a swap is complete rather than
  // empty.
  std::shared_lock lock(shared_->mutex);
  std::vector<std::string> lines;
  // Domain and network sets give an empty list.
  if (const auto* rules = std::get_if<ClassicalRules>(shared_->content.get())) {
    for (const auto& matcher : rules->matchers) {
      if (lines.size() >= limit) break;
      lines.push_back(fmt::format("{},{}", matcher->type_name(), matcher->payload()));
    }
  }
  return lines;
}

RuleProviderPtr make_rule_provider(const config::RuleProviderDef& def, const std::filesystem::path& working_dir,
                                   dns::DnsResolverPtr resolver, mmdb::MmdbLookup country_db,
                                   std::shared_ptr<const geodata::GeoDataLookup> geosite, bool flow_only) {
  RuleProvider::Options options;
  options.country_db = std::move(country_db);
  options.geosite = std::move(geosite);
  options.flow_only = flow_only;
  // Name, behavior and inline rules are common to the definition kinds. A kind that is neither
  // http nor file gets no vehicle, and create() then makes an inline provider.
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        options.name = d.name;
        options.behavior = d.behavior;
        options.inline_rules = d.inline_rules;
        if constexpr (std::is_same_v<T, config::HttpRuleProviderDef>) {
          options.format = d.format.value_or(config::RuleSetFormat::Yaml);
          options.interval = std::chrono::seconds(d.interval);
          // The visitor runs once, for the kind that is held, so moving the resolver inside it is
          // fine.
          options.vehicle =
              std::make_shared<HttpVehicle>(d.url, d.path.value_or(""), working_dir, std::move(resolver));
        } else if constexpr (std::is_same_v<T, config::FileRuleProviderDef>) {
          options.format = d.format.value_or(config::RuleSetFormat::Yaml);
          // A file entry without an interval gets zero.
          options.interval = std::chrono::seconds(d.interval.value_or(0));
          std::filesystem::path path = d.path;
          // "rules/a.yaml" under "/etc/app" becomes "/etc/app/rules/a.yaml"; an absolute path is
          // used as it is.
          if (path.is_relative()) path = working_dir / path;
          options.vehicle = std::make_shared<FileVehicle>(std::move(path));
        }
      },
      def);
  return RuleProvider::create(std::move(options));
}

}  // namespace skarn::app::remote
