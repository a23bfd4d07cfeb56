#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

struct HttpsRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // "If-None-Match", ...
  std::uint64_t maximumBytes = 64u << 20;
  std::chrono::seconds timeout{120};
};

struct HttpsResponse {
  long status = 0;
  std::string finalURL;  // after redirects
  // The final response's headers, names in lower case, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;

  std::optional<std::string> header(std::string_view lowerCaseName) const;
};

// One GET over HTTPS. Only https addresses are fetched and only https
// redirects followed; a body over the request's limit stops the transfer.
// Errors (kit::Error codes): "insecureURL" (the address is not https),
// "insecureRedirect" (a redirect left https), "responseTooLarge" (its
// argument the size seen in bytes: the announced length, else what arrived),
// "downloadFailed" (network, TLS or certificate failure, with the reason).
// A status other than 2xx is a response, not an error.
class HttpsGetter {
 public:
  virtual ~HttpsGetter() = default;
  virtual Result<HttpsResponse> get(const HttpsRequest& request) = 0;
};

// The getter over libcurl, verifying the server against the system's
// certificate authorities, or against `caFile` when one is given.
class CurlHttpsGetter final : public HttpsGetter {
 public:
  explicit CurlHttpsGetter(std::optional<std::string> caFile = std::nullopt) : caFile_(std::move(caFile)) {}
  Result<HttpsResponse> get(const HttpsRequest& request) override;

 private:
  std::optional<std::string> caFile_;
};

// Whether the address's scheme is https (any case) and it names a host.
bool is_https_url(std::string_view url);

}  // namespace kit
