#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/app/http/download_fn.h"
#include "skarn-lib/common/result.h"

namespace skarn::geodata {

struct Attribute {
  std::string key;
  std::variant<std::monostate, bool, int64_t> typed_value;
};

struct Domain {
  enum Type : int32_t { Keyword = 0, Regex = 1, RootDomain = 2, Full = 3 };
  int32_t type = Keyword;
  std::string value;
  std::vector<Attribute> attributes;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domains;
};

// Decodes a GeoSite list file; the error text says what could not be read.
Result<std::vector<GeoSite>> decode_geosite_list(std::string_view bytes);

// The decoded list, shared read-only for the engine's life.
class GeoDataLookup {
 public:
  explicit GeoDataLookup(std::vector<GeoSite> sites) : sites_(std::move(sites)) {}
  // The domains of the first category whose code equals `code` ignoring
  // ASCII case, in file order.
  std::optional<std::vector<Domain>> get(std::string_view code) const;
  const std::vector<GeoSite>& sites() const { return sites_; }

 private:
  std::vector<GeoSite> sites_;
};

// Reads and decodes the GeoSite file, downloading it first when it is
// missing or the address asks for a forced download (with `download` unset,
// as in flow-only mode, only the file is read). A corrupt file is not
// downloaded again. Errors: InvalidConfig "geosite download failed: {}",
// the read's Io error, InvalidConfig "geosite decode failed: {}".
boost::asio::awaitable<Result<std::shared_ptr<const GeoDataLookup>>> load_or_download_geosite(
    std::filesystem::path path, std::string address, utils::DownloadFn download);

}  // namespace skarn::geodata
