#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/app/geodata/geosite.h"
#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/common/result.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace skarn::geodata {

// The domains of one GeoSite category, filtered by attributes, ready to
// answer whether a domain belongs to it. Immutable and shareable.
class GeoSiteMatcher {
 public:
  // Builds the matcher of a rule argument "[!]code[@attr[,attr...]]": the
  // text is trimmed and lowered, "!" negates, and only the category's
  // domains carrying every named attribute (any case, any value) are kept.
  // Errors (InvalidConfig): "invalid geosite matcher, country code is
  // empty", "GeoDataLookup is not available. Maybe config.geosite is not
  // set?", "geosite matcher, country code {} not found", "invalid regex: {}",
  // "invalid domain type: {}".
  static Result<std::shared_ptr<const GeoSiteMatcher>> build(std::string_view argument,
                                                             const std::shared_ptr<const GeoDataLookup>& lookup);

  ~GeoSiteMatcher();
  GeoSiteMatcher(const GeoSiteMatcher&) = delete;
  GeoSiteMatcher& operator=(const GeoSiteMatcher&) = delete;

  // Whether the domain is in the category (the opposite when negated).
  // Domains are compared byte for byte: callers lower-case host names first.
  bool matches(std::string_view domain) const;
  bool negate() const { return negate_; }

 private:
  struct Regexes;
  GeoSiteMatcher();

  bool listed(std::string_view domain) const;

  StringTrie<bool> trie_;
  std::vector<std::string> keywords_;
  std::unique_ptr<Regexes> regexes_;
  bool negate_ = false;
};

}  // namespace skarn::geodata
