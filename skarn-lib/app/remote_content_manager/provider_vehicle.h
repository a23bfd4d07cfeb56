#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::http {
class HttpClient;
}

// Where a provider's content comes from: a local file or an HTTP(S)
// address. A vehicle only reads; the fetcher decides what to do with the
// bytes.
namespace skarn::app::remote {

namespace asio = boost::asio;

enum class ProviderVehicleType : std::uint8_t { File = 0, Http = 1, Compatible = 2, Inline = 3 };

// "File", "HTTP", "Compatible", "Inline".
std::string_view vehicle_type_name(ProviderVehicleType type);

class ProviderVehicle {
 public:
  virtual ~ProviderVehicle() = default;
  // The whole content, or an I/O error with its text.
  virtual asio::awaitable<Result<std::string>> read() = 0;
  // A local file's own path; a download's cache path.
  virtual const std::filesystem::path& path() const = 0;
  virtual ProviderVehicleType vehicle_type() const = 0;
};

using ProviderVehiclePtr = std::shared_ptr<ProviderVehicle>;

// Reads a local file (already joined to the working directory).
class FileVehicle final : public ProviderVehicle {
 public:
  explicit FileVehicle(std::filesystem::path path) : path_(std::move(path)) {}
  asio::awaitable<Result<std::string>> read() override;
  const std::filesystem::path& path() const override { return path_; }
  ProviderVehicleType vehicle_type() const override { return ProviderVehicleType::File; }

 private:
  std::filesystem::path path_;
};

// Downloads an address with one GET (no redirects followed), returning the
// body whatever the status: an error page fails in the provider's parser.
// Its path is where the fetcher keeps the last good copy, so a start without
// network still has content.
class HttpVehicle final : public ProviderVehicle {
 public:
  // A relative `path` is joined to `working_dir` when one is given. The
  // client goes DIRECT, resolving through `resolver`.
  HttpVehicle(std::string url, std::filesystem::path path, std::optional<std::filesystem::path> working_dir,
              dns::DnsResolverPtr resolver);
  ~HttpVehicle() override;

  asio::awaitable<Result<std::string>> read() override;
  const std::filesystem::path& path() const override { return path_; }
  ProviderVehicleType vehicle_type() const override { return ProviderVehicleType::Http; }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::filesystem::path path_;
  std::unique_ptr<http::HttpClient> client_;
};

// A whole file read on the blocking pool; errors are the file system's.
asio::awaitable<Result<std::string>> read_whole_file(std::filesystem::path path);

}  // namespace skarn::app::remote
