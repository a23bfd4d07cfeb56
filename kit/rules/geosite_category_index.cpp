/*
 * Reads the category codes out of a GeoSite file and answers whether a rule value names one of
 * them. fromData() walks the protocol-buffer bytes with a small reader, takes the code of each
 * entry and skips its other fields. Codes are stored in lower case and rule values are reduced to
 * the same form before the lookup. Malformed bytes fail the whole file, so no partial index is
 * returned.
 */
#include "kit/rules/geosite_category_index.h"

#include "kit/core/text.h"

#include <cctype>

namespace kit {
namespace {

// A protocol-buffer reader over one message: just enough for the list.
class GeoSiteWireReader {
 public:
  explicit GeoSiteWireReader(ByteView data) : data_(data) {}
  bool done() const { return at_ == data_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= data_.size()) return std::nullopt;
      const std::uint8_t b = data_[at_++];
      // Each byte carries seven bits, the lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
      // A clear top bit ends the number; ten bytes without one are refused.
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return value;
    }
    return std::nullopt;
  }
  std::optional<ByteView> bytes() {
    auto length = varint();
    // Compares with the bytes left instead of adding to at_, since a huge length could overflow
    // the sum. The view returned points into the input and copies nothing.
    if (!length || *length > data_.size() - at_) return std::nullopt;
    ByteView out = data_.subspan(at_, *length);
    at_ += *length;
    return out;
  }
  // Skips a field of the wire type; false when it is malformed.
  bool skip(std::uint64_t wire) {
    switch (wire) {
      case 0: return varint().has_value();
      case 1: return advance(8);
      case 2: return bytes().has_value();
      case 5: return advance(4);
      // The remaining wire types, groups among them, have no length to skip by, so reading cannot
      // go on.
      default: return false;
    }
  }

 private:
  bool advance(std::size_t n) {
    if (n > data_.size() - at_) return false;
    at_ += n;
    return true;
  }
  ByteView data_;
  std::size_t at_ = 0;
};

Error invalid_geosite() { return make_error("invalidGeoSite", "The file is not a valid GeoSite list."); }

}  // namespace

Result<GeoSiteCategoryIndex> GeoSiteCategoryIndex::fromData(ByteView data) {
  GeoSiteCategoryIndex index;
  GeoSiteWireReader list(data);
  if (list.done()) return invalid_geosite();
  while (!list.done()) {
    auto key = list.varint();
    if (!key) return invalid_geosite();
    // A key is the field number shifted by three plus the wire type, so field 1 with
    // length-delimited bytes is 10. Other fields are skipped by their low three bits.
    if (*key != ((1u << 3) | 2u)) {  // anything but an entry
      if (!list.skip(*key & 7)) return invalid_geosite();
      continue;
    }
    auto entry = list.bytes();
    if (!entry) return invalid_geosite();
    GeoSiteWireReader fields(*entry);
    std::optional<std::string> code;
    while (!fields.done()) {
      auto field = fields.varint();
      if (!field) return invalid_geosite();
      if (*field == ((1u << 3) | 2u)) {
        auto text = fields.bytes();
        if (!text) return invalid_geosite();
        // If the code field occurs twice, the later one counts.
        code = std::string(text->begin(), text->end());
      } else if (!fields.skip(*field & 7)) {
        return invalid_geosite();
      }
    }
    if (!code || code->empty()) return invalid_geosite();
    index.codes_.insert(ascii_lower(*code));
    // Counted after the insert, so codes differing only in case take one place towards the limit.
    if (index.codes_.size() > kMaximumCategories) return invalid_geosite();
  }
  return index;
}

std::string GeoSiteCategoryIndex::categoryCode(std::string_view ruleValue) {
  // Without an '@', find() gives npos and the whole value is kept.
  return ascii_lower(ruleValue.substr(0, ruleValue.find('@')));
}

bool GeoSiteCategoryIndex::contains(std::string_view ruleValue) const {
  return codes_.count(categoryCode(ruleValue)) > 0;
}

}  // namespace kit
