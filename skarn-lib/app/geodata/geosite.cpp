#include "skarn-lib/app/geodata/geosite.h"

#include "skarn-lib/app/geodata/geodata_paths.h"
#include "skarn-lib/app/geodata/geosite.pb.h"
#include "skarn-lib/common/log.h"

namespace skarn::geodata {
namespace {

constexpr std::string_view kLog = "skarn::app::geodata";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<GeoSite>> decode_geosite_list(std::string_view bytes) {
  pb::GeoSiteList list;
  // The runtime bounds nesting at 100 levels and rejects wire-type
  // mismatches and truncated fields.
  if (!list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return SkarnError::other("failed to decode GeoSiteList: malformed or truncated message");
  }
  std::vector<GeoSite> out;
  out.reserve(list.entry_size());
  for (const pb::GeoSite& site : list.entry()) {
    GeoSite decoded;
    decoded.country_code = site.country_code();
    decoded.domains.reserve(site.domain_size());
    for (const pb::Domain& domain : site.domain()) {
      Domain d;
      d.type = domain.type();
      d.value = domain.value();
      for (const pb::Attribute& attr : domain.attribute()) {
        Attribute a;
        a.key = attr.key();
        if (attr.has_bool_value()) a.typed_value = attr.bool_value();
        if (attr.has_int_value()) a.typed_value = attr.int_value();
        d.attributes.push_back(std::move(a));
      }
      decoded.domains.push_back(std::move(d));
    }
    out.push_back(std::move(decoded));
  }
  return out;
}

std::optional<std::vector<Domain>> GeoDataLookup::get(std::string_view code) const {
  for (const GeoSite& site : sites_) {
    if (iequals(site.country_code, code)) return site.domains;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<std::shared_ptr<const GeoDataLookup>>> load_or_download_geosite(
    std::filesystem::path path, std::string address, utils::DownloadFn download) {
  if (download) {
    log::debug(kLog, "geosite path: {}", path.string());
    if (!path_exists(path) || wants_forced_download(address)) {
      log::info(kLog, "downloading geodata from {}", address);
      Result<void> fetched = co_await download(address, path);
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
