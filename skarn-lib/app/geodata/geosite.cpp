/*
 * Turns a GeoSite list file, in the protocol-buffer wire format, into the lookup that geosite
 * matchers are built from. load_or_download_geosite fetches the file if need be, reads it and
 * passes the bytes to decode_geosite_list, which goes down through sites, domains and attributes
 * with one WireReader per message. Readers consume views from the front, so the file's buffer must
 * live until decoding ends; the results own copies of their strings. The first error found
 * abandons the whole list.
 */
#include "skarn-lib/app/geodata/geosite.h"

#include "skarn-lib/app/geodata/geodata_paths.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/utils/ascii.h"

namespace skarn::geodata {
namespace {

constexpr std::string_view kGeositeLog = "skarn::app::geodata";


}  // namespace

namespace {

// A reader of the protocol-buffer wire format over one message's bytes.
// Errors name the message and field being read.
class WireReader {
 public:
  WireReader(std::string_view bytes, const char* message, int depth)
      : bytes_(bytes), message_(message), depth_(depth) {}

  bool done() const { return bytes_.empty(); }

  // The next field's number and wire type.
  Result<std::pair<uint64_t, int>> key() {
    // Set before reading, so that a failure in the key is not blamed on the field read before it.
    field_ = "key";
    SKARN_TRY(uint64_t key, varint());
    // The low three bits are the wire type: key 0x12 is 18, which gives field 2 with wire type 2.
    return std::make_pair(key >> 3, static_cast<int>(key & 7));
  }

  void reading(const char* field) { field_ = field; }

  // Each byte carries seven bits, lowest group first, and its top bit says that more follow: 0xAC
  // 0x02 gives 44 + (2 << 7) = 300.
  Result<uint64_t> varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (bytes_.empty()) return fail("truncated varint");
      auto byte = static_cast<uint8_t>(bytes_.front());
      bytes_.remove_prefix(1);
      // The tenth byte lands at shift 63, where one bit of the 64 is left; a value above 1 would
      // lose bits or ask for an eleventh byte.
      if (shift == 63 && byte > 1) return fail("varint too long");
      value |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return fail("varint too long");
  }

  Result<std::string_view> length_delimited() {
    SKARN_TRY(uint64_t length, varint());
    // Without this check substr would quietly shorten the view and remove_prefix would run past
    // its end.
    if (length > bytes_.size()) return fail("truncated length");
    std::string_view out = bytes_.substr(0, length);
    bytes_.remove_prefix(length);
    return out;
  }

  // Checks the wire type of a known field.
  Result<void> expect(int wire, int wanted) {
    if (wire != wanted) return fail(fmt::format("wire type {} does not fit", wire));
    return Result<void>();
  }

  // A nested message of this one.
  Result<WireReader> nested(const char* message) {
    // The body leaves this reader here, so the parent already stands at its next field, however
    // far the nested reader gets.
    SKARN_TRY(std::string_view body, length_delimited());
    if (depth_ + 1 > kMaxDepth) return fail("nesting deeper than 100 levels");
    return WireReader(body, message, depth_ + 1);
  }

  // Skips a field of another number.
  Result<void> skip(uint64_t number, int wire) {
    field_ = "unknown field";
    switch (wire) {
      case 0:
        return varint().ok() ? Result<void>() : fail("truncated varint");
      case 1:
        return take(8);
      case 2: {
        SKARN_TRY(std::string_view ignored, length_delimited());
        (void)ignored;
        return Result<void>();
      }
      case 3:
        return skip_group(number, depth_ + 1);
      case 5:
        return take(4);
      // An end-of-group key (4) with no group open ends up here, as do types 6 and 7.
      default:
        return fail(fmt::format("wire type {} does not fit", wire));
    }
  }

  SkarnError fail(std::string problem) const {
    return SkarnError::other(fmt::format("failed to decode GeoSiteList: {}.{}: {}", message_, field_, problem));
  }

 private:
  static constexpr int kMaxDepth = 100;

  Result<void> take(size_t n) {
    if (bytes_.size() < n) return fail("truncated field");
    bytes_.remove_prefix(n);
    return Result<void>();
  }

  // Reads fields until the end key with the number that opened the group; groups carry no length,
  // so their content has to be walked.
  Result<void> skip_group(uint64_t number, int depth) {
    if (depth > kMaxDepth) return fail("nesting deeper than 100 levels");
    while (true) {
      if (bytes_.empty()) return fail("truncated group");
      SKARN_TRY(auto inner, key());
      field_ = "unknown field";
      if (inner.second == 4) {
        if (inner.first != number) return fail("mismatched end of group");
        return Result<void>();
      }
      if (inner.second == 3) {
        // Recursing directly carries the depth on; through skip it would start again at depth_ +
        // 1, and the limit would never be reached.
        SKARN_TRY_VOID(skip_group(inner.first, depth + 1));
      } else {
        SKARN_TRY_VOID(skip(inner.first, inner.second));
      }
    }
  }

  std::string_view bytes_;
  const char* message_;
  const char* field_ = "key";
  int depth_;
};

// bool_value and int_value share one variant, so the later one in the bytes wins; with neither it
// stays monostate.
Result<Attribute> decode_attribute(WireReader in) {
  Attribute out;
  while (!in.done()) {
    SKARN_TRY(auto key, in.key());
    auto [number, wire] = key;
    if (number == 1) {
      in.reading("key");
      SKARN_TRY_VOID(in.expect(wire, 2));
      SKARN_TRY(std::string_view text, in.length_delimited());
      out.key = std::string(text);
    } else if (number == 2) {
      in.reading("bool_value");
      SKARN_TRY_VOID(in.expect(wire, 0));
      SKARN_TRY(uint64_t value, in.varint());
      out.typed_value = value != 0;
    } else if (number == 3) {
      in.reading("int_value");
      SKARN_TRY_VOID(in.expect(wire, 0));
      SKARN_TRY(uint64_t value, in.varint());
      // Negative numbers arrive as 64-bit two's complement: 2^64 - 1 becomes -1.
      out.typed_value = static_cast<int64_t>(value);
    } else {
      SKARN_TRY_VOID(in.skip(number, wire));
    }
  }
  return out;
}

Result<Domain> decode_domain(WireReader in) {
  Domain out;
  while (!in.done()) {
    SKARN_TRY(auto key, in.key());
    auto [number, wire] = key;
    if (number == 1) {
      in.reading("type");
      SKARN_TRY_VOID(in.expect(wire, 0));
      SKARN_TRY(uint64_t value, in.varint());
      // Unknown numbers are kept here and refused in GeoSiteMatcher::build, if the domain is
      // selected there. Without this field the type stays Keyword.
      out.type = static_cast<int32_t>(static_cast<uint32_t>(value));
    } else if (number == 2) {
      in.reading("value");
      SKARN_TRY_VOID(in.expect(wire, 2));
      SKARN_TRY(std::string_view text, in.length_delimited());
      out.value = std::string(text);
    } else if (number == 3) {
      in.reading("attribute");
      SKARN_TRY_VOID(in.expect(wire, 2));
      SKARN_TRY(WireReader nested, in.nested("Attribute"));
      SKARN_TRY(Attribute attribute, decode_attribute(nested));
      out.attributes.push_back(std::move(attribute));
    } else {
      SKARN_TRY_VOID(in.skip(number, wire));
    }
  }
  return out;
}

Result<GeoSite> decode_site(WireReader in) {
  GeoSite out;
  while (!in.done()) {
    SKARN_TRY(auto key, in.key());
    auto [number, wire] = key;
    if (number == 1) {
      in.reading("country_code");
      SKARN_TRY_VOID(in.expect(wire, 2));
      SKARN_TRY(std::string_view text, in.length_delimited());
      out.country_code = std::string(text);
    } else if (number == 2) {
      in.reading("domain");
      SKARN_TRY_VOID(in.expect(wire, 2));
      SKARN_TRY(WireReader nested, in.nested("Domain"));
      SKARN_TRY(Domain domain, decode_domain(nested));
      out.domains.push_back(std::move(domain));
    } else {
      SKARN_TRY_VOID(in.skip(number, wire));
    }
  }
  return out;
}

}  // namespace

// Empty input decodes to an empty list. The list itself counts as nesting level 1.
Result<std::vector<GeoSite>> decode_geosite_list(std::string_view bytes) {
  WireReader in(bytes, "GeoSiteList", 1);
  std::vector<GeoSite> out;
  while (!in.done()) {
    SKARN_TRY(auto key, in.key());
    auto [number, wire] = key;
    if (number == 1) {
      in.reading("entry");
      SKARN_TRY_VOID(in.expect(wire, 2));
      SKARN_TRY(WireReader nested, in.nested("GeoSite"));
      SKARN_TRY(GeoSite site, decode_site(nested));
      out.push_back(std::move(site));
    } else {
      SKARN_TRY_VOID(in.skip(number, wire));
    }
  }
  return out;
}

// Hands out a copy, so the caller may keep it longer than the lookup. A category without domains
// gives an empty vector, which is not the same as nullopt for an unknown code.
std::optional<std::vector<Domain>> GeoDataLookup::get(std::string_view code) const {
  for (const GeoSite& site : sites_) {
    if (utils::iequals_ascii(site.country_code, code)) return site.domains;
  }
  return std::nullopt;
}

// The parameters are taken by value because the coroutine frame has to keep them across the
// co_await.
boost::asio::awaitable<Result<std::shared_ptr<const GeoDataLookup>>> load_or_download_geosite(
    std::filesystem::path path, std::string address, utils::DownloadFn download) {
  if (download) {
    log::debug(kGeositeLog, "geosite path: {}", path.string());
    if (!path_exists(path) || wants_forced_download(address)) {
      log::info(kGeositeLog, "downloading geodata from {}", address);
      Result<void> fetched = co_await download(address, path);
      // A failed forced download ends the load too, even if an older file could still be read.
      if (!fetched.ok()) {
        co_return SkarnError::invalid_config(fmt::format("geosite download failed: {}", fetched.error().display()));
      }
    }
  }
  Result<std::vector<uint8_t>> bytes = read_file(path);
  if (!bytes.ok()) co_return std::move(bytes).error();
  Result<std::vector<GeoSite>> decoded =
      decode_geosite_list(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!decoded.ok()) {
    co_return SkarnError::invalid_config(fmt::format("geosite decode failed: {}", decoded.error().display()));
  }
  co_return std::make_shared<const GeoDataLookup>(std::move(decoded).value());
}

}  // namespace skarn::geodata
