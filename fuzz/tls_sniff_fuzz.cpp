// The server name read from the first bytes of a TLS connection: the record
// and handshake headers, the ClientHello's variable parts and extensions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "skarn-lib/app/dispatcher/tls_sniffer.h"

namespace dispatcher = skarn::app::dispatcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto whole = dispatcher::parse_client_hello(bytes);
  if (whole.kind == dispatcher::SniffResult::Kind::Name && whole.name.empty()) std::abort();
  // The answer depends on the first record only: a prefix that already holds
  // a name gives the same name as the whole.
  auto half = dispatcher::parse_client_hello(bytes.first(size / 2));
  if (half.kind == dispatcher::SniffResult::Kind::Name &&
      (whole.kind != half.kind || whole.name != half.name)) {
    std::abort();
  }
  return 0;
}
