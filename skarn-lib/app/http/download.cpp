#include "skarn-lib/app/http/download.h"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "skarn-lib/app/http/client.h"
#include "skarn-lib/common/log.h"

namespace skarn::utils {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "skarn::common::utils";

// A file created for a download, removed when dropped unless it was
// renamed into place.
class TempFile {
 public:
  static Result<TempFile> create_beside(const fs::path& target) {
    fs::path dir = target.parent_path();
    std::error_code ec;
    if (dir.empty()) dir = fs::current_path(ec);
    if (dir.is_relative()) dir = fs::absolute(dir, ec);
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 65536; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % kAlphabet.size()];
      fs::path path = dir / name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) return TempFile(std::move(path), fd);
      if (errno != EEXIST) return SkarnError::io_errno(errno, fmt::format("failed to create {}", path.string()));
    }
    return SkarnError::other("too many temporary files exist");
  }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SkarnError::io_errno(errno, fmt::format("failed to write {}", path_.string()));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Flushes and renames over the target; the file is then no longer ours.
  Result<void> commit(const fs::path& target) {
    if (::fsync(fd_) != 0) return SkarnError::io_errno(errno, fmt::format("failed to sync {}", path_.string()));
    ::close(std::exchange(fd_, -1));
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) return SkarnError::io(ec, fmt::format("failed to move download to {}: {}", target.string(), ec.message()));
    path_.clear();
    return {};
  }

 private:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

bool visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string status_text(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

boost::asio::awaitable<Result<void>> download_hop(std::string url, fs::path target, const http::HttpClient& client,
                                                  std::optional<std::string> outbound, unsigned redirects_left) {
  log::debug(kLog, "downloading data from {}", url);
  std::string without_fragment = url.substr(0, url.find('#'));
  auto parsed = boost::urls::parse_uri_reference(without_fragment);
  if (!parsed) co_return SkarnError::other(fmt::format("invalid uri {}: {}", without_fragment, parsed.error().message()));
  boost::urls::url uri(*parsed);

  http::HttpRequest request;
  request.uri = std::string(uri.buffer());
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.ext = http::SkarnHTTPClientExt{outbound};
  Result<http::HttpResponse> answered = co_await client.request(std::move(request));
  if (!answered.ok()) co_return std::move(answered).error();
  http::HttpResponse& response = *answered;
  const unsigned status = response.status();

  if (status >= 300 && status <= 399) {
    std::optional<std::string> location = response.header("Location");
    if (!location) co_return SkarnError::other(fmt::format("failed to download from {}", uri.buffer()));
    if (!visible_text(*location)) co_return SkarnError::other("failed to convert header to a str");
    log::debug(kLog, "redirected to {}", *location);
    if (redirects_left == 0) co_return SkarnError::other("too many redirects, max redirects reached");
    // Resolve a relative location against the address it came from.
    std::string next = *location;
    auto ref = boost::urls::parse_uri_reference(*location);
    if (ref && !ref->has_scheme()) {
      boost::urls::url resolved;
      if (boost::urls::resolve(uri, *ref, resolved)) next = std::string(resolved.buffer());
    }
    co_return co_await download_hop(std::move(next), std::move(target), client, std::move(outbound),
                                    redirects_left - 1);
  }
  if (status < 200 || status >= 400) {
    co_return SkarnError::other(fmt::format("data download failed: {}", status_text(status)));
  }

  log::debug(kLog, "downloading data to {}", target.string());
  Result<TempFile> temp = TempFile::create_beside(target);
  if (!temp.ok()) co_return std::move(temp).error();
  while (true) {
    Result<std::optional<std::string>> chunk = co_await response.read_body();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (!chunk->has_value()) break;
    Result<void> written = temp->write(**chunk);
    if (!written.ok()) co_return written;
  }
  co_return temp->commit(target);
}

}  // namespace

std::optional<std::string> outbound_from(std::string_view address, char separator) {
  size_t at = address.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + 1);
  if (separator == '?') rest = rest.substr(0, rest.find('#'));
  std::optional<std::string> found;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "_skarn_outbound") {
      std::string_view value = piece.substr(eq + 1);
      found = std::string(value.substr(0, value.find('=')));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return found;
}

boost::asio::awaitable<Result<void>> new_download_task(std::string url, fs::path target,
                                                       const http::HttpClient& client,
                                                       std::optional<std::string> outbound, unsigned max_redirects) {
  return download_hop(std::move(url), std::move(target), client, std::move(outbound), max_redirects);
}

boost::asio::awaitable<Result<void>> download_to_file(std::string url, fs::path target,
                                                      const http::HttpClient& client) {
  auto outbound = outbound_from(url, '?');
  return new_download_task(std::move(url), std::move(target), client, std::move(outbound));
}

boost::asio::awaitable<Result<void>> download_to_path(std::string address, fs::path target,
                                                      const http::HttpClient& client) {
  auto outbound = outbound_from(address, '#');
  return new_download_task(std::move(address), std::move(target), client, std::move(outbound));
}

DownloadFn downloader(const http::HttpClient& client) {
  return [&client](std::string address, fs::path target) { return download_to_path(std::move(address), std::move(target), client); };
}

}  // namespace skarn::utils
