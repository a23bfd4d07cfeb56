#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "skarn-lib/app/geodata/geosite.h"
#include "skarn-lib/app/geodata/mmdb.h"
#include "skarn-lib/app/http/download_fn.h"
#include "skarn-lib/common/result.h"

// The start-up's database steps: the country database, the GeoSite list and
// the ASN database, each named by the profile relative to the runtime
// directory and fetched from its configured or default address.
namespace skarn::geodata {

struct DatabaseSettings {
  std::optional<std::string> mmdb;  // file names, as the profile gives them
  std::optional<std::string> mmdb_download_url;
  std::optional<std::string> asn_mmdb;
  std::optional<std::string> asn_mmdb_download_url;
  std::optional<std::string> geosite;
  std::optional<std::string> geosite_download_url;
};

struct Databases {
  mmdb::MmdbLookup country;  // null when not configured
  std::shared_ptr<const GeoDataLookup> geosite;
  mmdb::MmdbLookup asn;
};

// Flow-only start: every configured database must already be in place and
// none may ask for a forced download; fails with InvalidConfig "{} must be
// installed locally before starting the embedded flow engine".
Result<void> check_local_databases(const std::filesystem::path& runtime_dir, const DatabaseSettings& settings);

// Opens (and without flow-only, downloads when needed) the country
// database, the GeoSite list and the ASN database, in that order, logging
// each step. `download` unset means flow-only: files are only opened.
boost::asio::awaitable<Result<Databases>> open_databases(std::filesystem::path runtime_dir, DatabaseSettings settings,
                                                         utils::DownloadFn download);

}  // namespace skarn::geodata
