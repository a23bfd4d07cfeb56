#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "skarn-lib/app/http/download_fn.h"
#include "skarn-lib/common/result.h"

struct MMDB_s;

namespace skarn::mmdb {

// One open MaxMind DB file, memory-mapped and read-only (a file that cannot
// be mapped is read whole into memory first). Lookups are safe from any
// number of threads at once.
class Mmdb {
 public:
  ~Mmdb();
  Mmdb(const Mmdb&) = delete;
  Mmdb& operator=(const Mmdb&) = delete;

  // The "country" entry's "iso_code"; "country not found" when the address
  // has no record or the record no country; empty when it has no code.
  Result<std::string> lookup_country(const boost::asio::ip::address& ip) const;
  // "autonomous_system_organization"; "asn not found" without a record;
  // empty when the record has no organisation.
  Result<std::string> lookup_asn(const boost::asio::ip::address& ip) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<const Mmdb>> open(const std::filesystem::path& path);
  Mmdb(std::filesystem::path path, std::unique_ptr<MMDB_s> db);

  std::filesystem::path path_;
  std::unique_ptr<MMDB_s> db_;
};

// The shared handle the router, rule matchers and resolver hold.
using MmdbLookup = std::shared_ptr<const Mmdb>;

// Opens a file, mapped or else read whole; failure: InvalidConfig "cant
// open mmdb `{}`: {}".
Result<MmdbLookup> open(const std::filesystem::path& path);

// Opens the file, downloading it first when it is missing or the address
// asks for a forced download; a file that fails to open is removed and
// downloaded once more. The start-up only hands it paths it placed in the
// runtime directory.
boost::asio::awaitable<Result<MmdbLookup>> load_or_download(std::filesystem::path path, std::string address,
                                                            utils::DownloadFn download);

}  // namespace skarn::mmdb
