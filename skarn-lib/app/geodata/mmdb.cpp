#include "skarn-lib/app/geodata/mmdb.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>

#include "skarn-lib/app/geodata/geodata_paths.h"
#include "skarn-lib/common/log.h"

namespace skarn::mmdb {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMmdbLog = "skarn::app::geodata";

Result<MMDB_lookup_result_s> lookup(MMDB_s* db, const boost::asio::ip::address& ip) {
  sockaddr_storage storage{};
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&storage), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS) return SkarnError::other(MMDB_strerror(mmdb_error));
  return result;
}

// The value at a path of a record: none when the record has no such entry.
Result<std::optional<MMDB_entry_data_s>> value_at(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  int rc = MMDB_aget_value(entry, &data, path);
  if (rc == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::optional<MMDB_entry_data_s>();
  if (rc != MMDB_SUCCESS) return SkarnError::other(MMDB_strerror(rc));
  if (!data.has_data) return std::optional<MMDB_entry_data_s>();
  return std::optional<MMDB_entry_data_s>(data);
}

std::string text_of(const std::optional<MMDB_entry_data_s>& data) {
  if (!data || data->type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return std::string(data->utf8_string, data->data_size);
}

}  // namespace

Mmdb::Mmdb(fs::path path, std::unique_ptr<MMDB_s> db) : path_(std::move(path)), db_(std::move(db)) {}

Mmdb::~Mmdb() {
  if (db_) MMDB_close(db_.get());
}

Result<std::string> Mmdb::lookup_country(const boost::asio::ip::address& ip) const {
  SKARN_TRY(auto result, lookup(db_.get(), ip));
  if (!result.found_entry) return SkarnError::other("country not found");
  static const char* const kCountry[] = {"country", nullptr};
  SKARN_TRY(auto country, value_at(&result.entry, kCountry));
  if (!country) return SkarnError::other("country not found");
  static const char* const kIso[] = {"country", "iso_code", nullptr};
  SKARN_TRY(auto iso, value_at(&result.entry, kIso));
  return text_of(iso);
}

Result<std::string> Mmdb::lookup_asn(const boost::asio::ip::address& ip) const {
  SKARN_TRY(auto result, lookup(db_.get(), ip));
  if (!result.found_entry) return SkarnError::other("asn not found");
  static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
  SKARN_TRY(auto org, value_at(&result.entry, kOrg));
  return text_of(org);
}

Result<MmdbLookup> open(const fs::path& path) {
  // libmaxminddb maps the file read-only; it has no reader over a copy in
  // memory, so a file that cannot be mapped fails here.
  auto db = std::make_unique<MMDB_s>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (rc != MMDB_SUCCESS) {
    std::string why = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR && errno != 0) why += fmt::format(": {}", std::strerror(errno));
    return SkarnError::invalid_config(fmt::format("cant open mmdb `{}`: {}", path.string(), why));
  }
  return MmdbLookup(new Mmdb(path, std::move(db)));
}

boost::asio::awaitable<Result<MmdbLookup>> load_or_download(fs::path path, std::string address,
                                                            utils::DownloadFn download, fs::path runtime_dir) {
  log::debug(kMmdbLog, "mmdb path: {}", path.string());
  if (!geodata::path_exists(path) || geodata::wants_forced_download(address)) {
    log::info(kMmdbLog, "downloading mmdb from {}", address);
    Result<void> fetched = co_await download(address, path);
    if (!fetched.ok()) {
      co_return SkarnError::invalid_config(fmt::format("mmdb download failed: {}", fetched.error().display()));
    }
  }
  Result<MmdbLookup> opened = open(path);
  if (opened.ok()) co_return opened;

  log::warn(kMmdbLog, "invalid mmdb `{}`: {}, trying to download again", path.string(), opened.error().display());
  if (!geodata::is_inside(runtime_dir, path)) {
    // Only files the engine owns are deleted; a database elsewhere is left
    // for its owner to repair.
    co_return opened;
  }
  std::error_code ec;
  fs::remove(path, ec);
  log::info(kMmdbLog, "mmdb {} corrupt, re-downloading mmdb from {}", path.string(), address);
  Result<void> again = co_await download(address, path);
  if (!again.ok()) {
    co_return SkarnError::invalid_config(fmt::format("mmdb download failed: {}", again.error().display()));
  }
  co_return open(path);
}

}  // namespace skarn::mmdb
