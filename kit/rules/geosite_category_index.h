#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

// The category names of a GeoSite file (a list of categories, each with a
// code and its domains), for checking GEOSITE rule values before they reach
// the engine. Codes compare without regard to case.
class GeoSiteCategoryIndex {
 public:
  static constexpr std::size_t kMaximumCategories = 100'000;

  // "invalidGeoSite" when the bytes are not a GeoSite list.
  static Result<GeoSiteCategoryIndex> fromData(ByteView data);

  // The code a rule value names: the value without its "@attribute"
  // suffix, lower-cased ("category-ads-all@ads" -> "category-ads-all").
  static std::string categoryCode(std::string_view ruleValue);
  bool contains(std::string_view ruleValue) const;
  std::size_t size() const { return codes_.size(); }
  const std::set<std::string>& codes() const { return codes_; }

 private:
  std::set<std::string> codes_;
};

}  // namespace kit
