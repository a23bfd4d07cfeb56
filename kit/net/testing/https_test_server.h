#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kit/core/testing.h"

namespace kit::testing {

// nginx on loopback speaking HTTPS with a fresh self-signed certificate for
// 127.0.0.1, serving files from `www()`. Static files carry nginx's own ETag
// and Last-Modified headers and conditional requests get 304. `extra` is
// written into the server block (locations for redirects, headers ...).
// `start` is false when nginx or openssl is missing: the caller skips.
class HttpsTestServer {
 public:
  HttpsTestServer() = default;
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool start(const std::string& extra = {});
  std::string url(const std::string& path) const;  // "https://127.0.0.1:<port>/<path>"
  std::uint16_t port() const { return port_; }
  // The certificate, for the client's trust.
  std::string caFile() const { return (dir_.path() / "cert.pem").string(); }
  std::filesystem::path www() const { return dir_.path() / "www"; }
  void write(const std::string& path, const std::string& bytes) const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kit::testing
