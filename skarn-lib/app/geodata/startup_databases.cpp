/*
 * Turns the profile's database names into paths under the runtime directory and then either just
 * checks that the files are there or opens them. Both entry points resolve names through
 * runtime_file and give up on its first error. open_databases works on one database after another,
 * so a failure ends the start-up step and the databases opened before it are released with the
 * local result.
 */
#include "skarn-lib/app/geodata/startup_databases.h"

#include "skarn-lib/app/geodata/geodata_paths.h"
#include "skarn-lib/common/log.h"

namespace skarn::geodata {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "skarn::app::geodata";

// An address configured as an empty string still counts as configured; only an unset one takes the
// fallback.
std::string address_or(const std::optional<std::string>& configured, std::string_view fallback) {
  return configured ? *configured : std::string(fallback);
}

// The reference parameters stay valid across suspension because open_databases awaits this call at
// once, and its own frame holds runtime_dir, settings and download.
boost::asio::awaitable<Result<mmdb::MmdbLookup>> open_mmdb(const fs::path& runtime_dir, std::string_view key,
                                                           const std::string& name, std::string address,
                                                           const utils::DownloadFn& download) {
  Result<fs::path> path = runtime_file(runtime_dir, key, name);
  if (!path.ok()) co_return std::move(path).error();
  if (!download) co_return mmdb::open(*path);
  co_return co_await mmdb::load_or_download(*path, std::move(address), download);
}

}  // namespace

Result<void> check_local_databases(const fs::path& runtime_dir, const DatabaseSettings& settings) {
  // The entries refer to the caller's settings without copying. Their order decides which database
  // is reported first: country, ASN, then geosite, which differs from the order of opening.
  struct Entry {
    const std::optional<std::string>& name;
    const std::optional<std::string>& address;
    std::string_view key;
    std::string_view label;
  } entries[] = {
      {settings.mmdb, settings.mmdb_download_url, "mmdb", "country MMDB"},
      {settings.asn_mmdb, settings.asn_mmdb_download_url, "asn-mmdb", "ASN MMDB"},
      {settings.geosite, settings.geosite_download_url, "geosite", "geosite database"},
  };
  for (const Entry& e : entries) {
    if (!e.name) continue;
    SKARN_TRY(fs::path path, runtime_file(runtime_dir, e.key, *e.name));
    if (!path_exists(path) || (e.address && wants_forced_download(*e.address))) {
      return SkarnError::invalid_config(
          fmt::format("{} must be installed locally before starting the embedded flow engine", e.label));
    }
  }
  return {};
}

boost::asio::awaitable<Result<Databases>> open_databases(fs::path runtime_dir, DatabaseSettings settings,
                                                         utils::DownloadFn download) {
  Databases out;
  log::debug(kLog, "initializing mmdb");
  if (!settings.mmdb) {
    log::debug(kLog, "country mmdb not set, skipping");
  } else {
    auto country = co_await open_mmdb(runtime_dir, "mmdb", *settings.mmdb,
                                      address_or(settings.mmdb_download_url, kDefaultCountryMmdbUrl), download);
    if (!country.ok()) co_return std::move(country).error();
    out.country = std::move(country).value();
  }

  log::debug(kLog, "initializing geosite");
  if (!settings.geosite) {
    log::debug(kLog, "geosite not set, skipping");
  } else {
    Result<fs::path> path = runtime_file(runtime_dir, "geosite", *settings.geosite);
    if (!path.ok()) co_return std::move(path).error();
    // Unlike open_mmdb, this has no branch for an unset download: the empty function is passed on
    // as it is.
    auto geosite = co_await load_or_download_geosite(
        *path, address_or(settings.geosite_download_url, kDefaultGeositeUrl), download);
    if (!geosite.ok()) co_return std::move(geosite).error();
    out.geosite = std::move(geosite).value();
  }

  log::debug(kLog, "initializing country asn mmdb");
  if (!settings.asn_mmdb) {
    log::debug(kLog, "ASN mmdb not found and not configured for download, skipping");
  } else {
    auto asn = co_await open_mmdb(runtime_dir, "asn-mmdb", *settings.asn_mmdb,
                                  address_or(settings.asn_mmdb_download_url, kDefaultAsnMmdbUrl), download);
    if (!asn.ok()) co_return std::move(asn).error();
    out.asn = std::move(asn).value();
  }
  co_return out;
}

}  // namespace skarn::geodata
