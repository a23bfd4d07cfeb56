#include "skarn-lib/app/http/download.h"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>


#include "skarn-lib/app/http/client.h"
#include "skarn-lib/common/io/temp_file.h"
#include "skarn-lib/common/log.h"

namespace skarn::utils {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "skarn::common::utils";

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
  Result<io::TempFile> temp = io::TempFile::create_beside(target);
  if (!temp.ok()) co_return std::move(temp).error();
  while (true) {
    Result<std::optional<std::string>> chunk = co_await response.read_body();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (!chunk->has_value()) break;
    Result<void> written = temp->write(**chunk);
    if (!written.ok()) co_return written;
  }
  Result<void> committed = temp->commit(target);
  if (committed.ok()) log::info(kLog, "downloaded {} through {}", uri.buffer(), response.outbound());
  co_return committed;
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
