#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/app/http/download_fn.h"
#include "skarn-lib/common/result.h"

namespace skarn::http {
class HttpClient;
}

// File downloads through the engine's HTTP client. The body goes to a
// temporary file beside the target which is renamed over the target only
// when complete, so a failed or interrupted download never leaves a
// half-written file where the next start would open it.
namespace skarn::utils {

inline constexpr std::string_view kUserAgent = "skarn-rs/0.10.8";
inline constexpr unsigned kMaxRedirects = 10;

// One hop and, for a 3xx answer, the rest of the redirect chain. A relative
// "Location" is resolved against the current address. Errors: the URI
// parse error, the client's error, "failed to download from {}" (3xx
// without "Location"), "too many redirects, max redirects reached",
// "data download failed: {}" (the status), or the file's I/O error.
boost::asio::awaitable<Result<void>> new_download_task(std::string url, std::filesystem::path target,
                                                       const http::HttpClient& client,
                                                       std::optional<std::string> outbound,
                                                       unsigned max_redirects = kMaxRedirects);

// The outbound named by `_skarn_outbound` in the address's query.
boost::asio::awaitable<Result<void>> download_to_file(std::string url, std::filesystem::path target,
                                                      const http::HttpClient& client);

// The outbound named by `_skarn_outbound` in the address's fragment (the
// form the database and dashboard addresses of a profile use).
boost::asio::awaitable<Result<void>> download_to_path(std::string address, std::filesystem::path target,
                                                      const http::HttpClient& client);

// `_skarn_outbound` of the "&"-separated key=value pieces after the first
// `separator` ('?' or '#'); the last one wins.
std::optional<std::string> outbound_from(std::string_view address, char separator);

// A DownloadFn over download_to_path; the client must outlive it.
DownloadFn downloader(const http::HttpClient& client);

}  // namespace skarn::utils
