#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::geodata {

// Where a database is fetched from when the profile names a file but no
// address: public databases in the formats the readers expect (the GeoSite
// list at a fixed release).
inline constexpr std::string_view kDefaultCountryMmdbUrl =
    "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-Country.mmdb";
inline constexpr std::string_view kDefaultAsnMmdbUrl =
    "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-ASN.mmdb";
inline constexpr std::string_view kDefaultGeositeUrl =
    "https://github.com/v2fly/domain-list-community/releases/download/20240920063125/dlc.dat";

// True when the download address contains "force=true" anywhere.
bool wants_forced_download(std::string_view address);

// True when a status query on the path succeeds (any kind of entry).
bool path_exists(const std::filesystem::path& path);

// The whole content of a file; the error says "failed to read <path>".
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// Places a file or directory named by the profile (under `key`) in the
// runtime directory; names that are absolute or climb out of it are
// refused with the configuration's InvalidConfig error.
Result<std::filesystem::path> runtime_file(const std::filesystem::path& runtime_dir, std::string_view key,
                                           std::string_view name);

// True when `path` lies lexically inside `dir` (after resolving "." and "..").
bool is_inside(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace skarn::geodata
