#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "skarn-lib/app/api/http_message.h"

namespace skarn::app::api {

// The dashboard's static files under "/ui/". The path after "/ui" is
// percent-decoded and must name a file inside the canonical root: "..",
// NUL, encoded separators and symlinks leading out answer 404. A directory
// ("/ui/" itself, or any path ending in "/") serves its "index.html".
class DashboardFiles {
 public:
  explicit DashboardFiles(std::filesystem::path root) : root_(std::move(root)) {}

  boost::asio::awaitable<Response> serve(const Request& request) const;

  // The file a request path (beginning with "/ui/") names, checked; none for
  // a path that must answer 404. Blocking (it touches the file system).
  std::optional<std::filesystem::path> resolve(std::string_view request_path) const;

 private:
  std::filesystem::path root_;
};

// The content type for a file name, by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace skarn::app::api
