#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "skarn-lib/common/result.h"

namespace skarn::utils {

// Fetches an address into a file; the start-up's database and dashboard
// steps take one, so they can be driven by the engine's HTTP client or, in
// their own tests, by a local stand-in.
using DownloadFn =
    std::function<boost::asio::awaitable<Result<void>>(std::string address, std::filesystem::path target)>;

}  // namespace skarn::utils
