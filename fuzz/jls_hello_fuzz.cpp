// The JLS server's reading of a ClientHello: the hello parser, the auth
// data with the random and PSK binders zeroed, and the check against two
// users with and without an expected server name; the input is also read
// as a ServerHello for the client's check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "skarn-lib/proxy/transport/tls13/jls.h"

namespace tls13 = skarn::proxy::transport::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tls13::JlsSecrets users[] = {{"12345678", "87654321"}, {"password", "admin"}};
  const std::span<const uint8_t> message(data, size);
  if (auto info = tls13::parse_client_hello(message); info.ok()) {
    const auto auth = tls13::jls_client_hello_auth_data(message, *info);
    if (auth.size() != size) std::abort();
    for (std::size_t i = 0; i < 32; ++i)
      if (auth[tls13::kHelloRandomOffset + i] != 0) std::abort();
    (void)tls13::jls_authenticate(message, *info, users, std::nullopt);
    (void)tls13::jls_authenticate(message, *info, users, std::string("example.com"));
  }
  if (auto server = tls13::jls_server_hello_auth_data(message); server.ok() && server->size() != size) std::abort();
  return 0;
}
