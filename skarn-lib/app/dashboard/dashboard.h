#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "skarn-lib/app/http/download_fn.h"
#include "skarn-lib/common/result.h"

// Installing the controller's web dashboard from an archive. The directory
// is replaced as a whole: the archive is unpacked into a fresh sibling, the
// old directory is moved aside, the new one renamed into place, and the old
// one removed (or moved back when the swap fails). Work paths, all beside
// the dashboard directory: "_dashboard_tmp_{}", "_dashboard_extract_{}",
// "_dashboard_backup_{}", each with its own random 64-bit number in 16
// lower-case hexadecimal digits.
namespace skarn::dashboard {

// True when a piece of the address's fragment, split at "&", is exactly
// "force=true" (elsewhere in the address it does not count).
bool wants_forced_download(std::string_view address);
// True when the address without its fragment ends with ".zip".
bool is_zip_address(std::string_view address);

using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Unpacks the archive (zip when `zip`, else tar.gz) and swaps it in. The
// rename is a seam for tests of the rollback.
Result<void> install_archive(std::span<const uint8_t> archive, bool zip, const std::filesystem::path& dir,
                             const RenameFn& rename = {});

// Downloads and installs unless the directory is present and non-empty and
// the download is not forced.
boost::asio::awaitable<Result<void>> download_dashboard(std::string address, std::filesystem::path dir,
                                                        utils::DownloadFn download);

// The start-up step: places `external_ui` under the runtime directory, runs
// the download and logs a failure as "dashboard download failed: {}"; never
// fails the start.
boost::asio::awaitable<void> update_dashboard(std::filesystem::path runtime_dir, std::string external_ui,
                                              std::string address, utils::DownloadFn download);

}  // namespace skarn::dashboard
