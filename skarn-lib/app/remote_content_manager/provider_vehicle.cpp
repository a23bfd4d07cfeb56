/*
 * Reads provider content from disk or over HTTP and hands it back whole, or as an error with none
 * of the bytes. Disk reads go through read_whole_file, which moves the blocking calls off the
 * awaiting coroutine; downloads gather their body chunks on the coroutine itself. Neither kind of
 * read writes to path_.
 */
#include "skarn-lib/app/remote_content_manager/provider_vehicle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "skarn-lib/app/http/client.h"
#include "skarn-lib/app/http/download.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::app::remote {

namespace fs = std::filesystem;

std::string_view vehicle_type_name(ProviderVehicleType type) {
  switch (type) {
    case ProviderVehicleType::File: return "File";
    case ProviderVehicleType::Http: return "HTTP";
    case ProviderVehicleType::Compatible: return "Compatible";
    case ProviderVehicleType::Inline: return "Inline";
  }
  // Reached only by a value outside the enum, for instance from a cast.
  return "Unknown";
}

namespace {

Result<std::string> read_file_now(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SkarnError::io_errno(errno, path.string());
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may change errno; the bytes read so far are dropped.
      int err = errno;
      ::close(fd);
      return SkarnError::io_errno(err, path.string());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

asio::awaitable<Result<std::string>> read_whole_file(fs::path path) {
  // The closure owns the path, so it stays valid while the read runs elsewhere.
  auto read = [path = std::move(path)] { return read_file_now(path); };
  co_return co_await runtime::run_blocking(std::move(read));
}

asio::awaitable<Result<std::string>> FileVehicle::read() { co_return co_await read_whole_file(path_); }

// With working_dir /data, providers/rules.txt becomes /data/providers/rules.txt; an absolute path,
// or any path without working_dir, stays as given.
HttpVehicle::HttpVehicle(std::string url, fs::path path, std::optional<fs::path> working_dir,
                         dns::DnsResolverPtr resolver)
    : url_(std::move(url)),
      path_(path.is_relative() && working_dir ? *working_dir / path : std::move(path)),
      client_(std::make_unique<http::HttpClient>(std::move(resolver), nullptr)) {}

// Defined here because the header only declares HttpClient, and unique_ptr needs the full type to
// delete it.
HttpVehicle::~HttpVehicle() = default;

asio::awaitable<Result<std::string>> HttpVehicle::read() {
  http::HttpRequest request;
  request.uri = url_;
  request.headers.emplace_back("User-Agent", std::string(utils::kUserAgent));
  Result<http::HttpResponse> answered = co_await client_->request(std::move(request));
  if (!answered.ok()) co_return SkarnError::io(answered.error().io_code(), answered.error().display());
  std::string body;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await answered->read_body();
    if (!chunk.ok()) co_return SkarnError::io(chunk.error().io_code(), chunk.error().display());
    // An empty optional marks the end of the body; an empty chunk does not.
    if (!*chunk) break;
    body += **chunk;
  }
  co_return body;
}

}  // namespace skarn::app::remote
