/*
 * Builds a domain matcher from a geosite rule argument. build parses the argument, takes the
 * category's domains from the lookup and sorts them by type into a trie, a keyword list and
 * regular expressions; listed asks these in turn until one hits, and matches applies the negation.
 */
#include "skarn-lib/app/geodata/geosite_matcher.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "skarn-lib/common/utils/ascii.h"

namespace skarn::geodata {
namespace {

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Empty parts are kept, and empty text gives one empty part, so parts[0] exists in build even when
// the argument is a lone "!".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Every name must be among the domain's attribute keys; their values are not looked at. With no
// names each domain passes.
bool has_attributes(const Domain& domain, const std::vector<std::string_view>& names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::any_of(domain.attributes.begin(), domain.attributes.end(),
                       [&](const Attribute& a) { return utils::iequals_ascii(a.key, name); });
  });
}

re2::RE2::Options regex_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace

// All regular expressions of the category searched at once; each one is
// also kept alone for the rare domain the combined automaton cannot finish
// within its memory budget.
struct GeoSiteMatcher::Regexes {
  // UNANCHORED finds an expression anywhere in the domain, as PartialMatch does in the fallback,
  // so both ways agree.
  Regexes() : set(regex_options(), re2::RE2::UNANCHORED) {}
  re2::RE2::Set set;
  std::vector<std::unique_ptr<re2::RE2>> each;
};

// Defined here, where Regexes is a complete type, as the unique_ptr holding it needs that to
// delete it.
GeoSiteMatcher::GeoSiteMatcher() = default;
GeoSiteMatcher::~GeoSiteMatcher() = default;

Result<std::shared_ptr<const GeoSiteMatcher>> GeoSiteMatcher::build(
    std::string_view argument, const std::shared_ptr<const GeoDataLookup>& lookup) {
  // The views taken below point into this string, so it has to outlive them. " !CN@Ads,x " becomes
  // "!cn@ads,x": negated, code cn, attributes ads and x.
  std::string spec(trim(argument));
  std::transform(spec.begin(), spec.end(), spec.begin(), utils::lower_ascii);
  if (spec.empty()) return SkarnError::invalid_config("invalid geosite matcher, country code is empty");

  std::shared_ptr<GeoSiteMatcher> matcher(new GeoSiteMatcher());
  std::string_view rest = spec;
  if (rest.front() == '!') {
    matcher->negate_ = true;
    rest.remove_prefix(1);
  }
  std::vector<std::string_view> parts = split(rest, '@');
  std::string_view code = parts[0];
  std::vector<std::string_view> attributes;
  if (parts.size() > 1) attributes = split(parts[1], ',');

  if (!lookup) return SkarnError::invalid_config("GeoDataLookup is not available. Maybe config.geosite is not set?");
  std::optional<std::vector<Domain>> domains = lookup->get(code);
  if (!domains) return SkarnError::invalid_config(fmt::format("geosite matcher, country code {} not found", code));

  // One shared value serves all trie entries, since listed only asks whether something was found.
  auto present = std::make_shared<const bool>(true);
  for (const Domain& domain : *domains) {
    if (!has_attributes(domain, attributes)) continue;
    switch (domain.type) {
      case Domain::Keyword:
        matcher->keywords_.push_back(domain.value);
        break;
      case Domain::Regex: {
        // Compiled alone first, which gives the error text for a bad expression and the copy that
        // the fallback in listed uses.
        auto regex = std::make_unique<re2::RE2>(domain.value, regex_options());
        if (!regex->ok()) return SkarnError::invalid_config(fmt::format("invalid regex: {}", regex->error()));
        if (!matcher->regexes_) matcher->regexes_ = std::make_unique<Regexes>();
        std::string error;
        matcher->regexes_->set.Add(domain.value, &error);
        matcher->regexes_->each.push_back(std::move(regex));
        break;
      }
      case Domain::RootDomain:
        // example.com is stored as +.example.com here, but unchanged for Full below.
        matcher->trie_.insert("+." + domain.value, present);
        break;
      case Domain::Full:
        matcher->trie_.insert(domain.value, present);
        break;
      default:
        return SkarnError::invalid_config(fmt::format("invalid domain type: {}", domain.type));
    }
  }
  if (matcher->regexes_ && !matcher->regexes_->set.Compile()) {
    // Without the combined automaton every expression is asked alone.
    matcher->regexes_->set = re2::RE2::Set(regex_options(), re2::RE2::UNANCHORED);
  }
  return std::shared_ptr<const GeoSiteMatcher>(std::move(matcher));
}

bool GeoSiteMatcher::listed(std::string_view domain) const {
  if (trie_.search(domain)) return true;
  for (const std::string& keyword : keywords_) {
    if (domain.find(keyword) != std::string_view::npos) return true;
  }
  if (!regexes_) return false;
  re2::StringPiece text(domain.data(), domain.size());
  re2::RE2::Set::ErrorInfo info{};
  if (regexes_->set.Match(text, nullptr, &info)) return true;
  // Only with kNoError does a false Match mean that nothing matched; otherwise the set gave no
  // answer and each expression is tried alone.
  if (info.kind == re2::RE2::Set::kNoError) return false;
  return std::any_of(regexes_->each.begin(), regexes_->each.end(),
                     [&](const std::unique_ptr<re2::RE2>& regex) { return re2::RE2::PartialMatch(text, *regex); });
}

// With "!" the result flips: a listed domain gives false, an unlisted one true. If the attributes
// select no domain, the negated matcher accepts everything.
bool GeoSiteMatcher::matches(std::string_view domain) const { return listed(domain) != negate_; }

}  // namespace skarn::geodata
