// The own TLS 1.3 client's parsing of what a server sends: record framing,
// alerts, the ServerHello and HelloRetryRequest with their extensions, and
// the encrypted records that follow (which fail to open here). The input is
// cut into reads of varying size at the bytes its first byte chooses; its
// bit 6 also lets the client take TLS 1.2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/transport/tls13/client_engine.h"

namespace tls13 = skarn::proxy::transport::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto verifier = skarn::tls::load_ca_roots(
      skarn::tls::load_tls_material("fuzz", true, std::nullopt, std::nullopt, std::nullopt));
  if (size == 0) return 0;
  const std::size_t step = std::size_t(data[0] % 64) + 1;
  std::span<const uint8_t> input(data + 1, size - 1);
  // A hook that leaves the session id all zero, so a server hello in the
  // input can echo it.
  tls13::ClientEngine engine({.server_name = "fuzz.skarn.test",
                              .alpn = {"h2", "http/1.1"},
                              .verifier = verifier,
                              .session_id_hook = [](tls13::ClientHelloView&) -> skarn::Result<void> {
                                return skarn::ok();
                              },
                              .allow_tls12 = (data[0] & 0x40) != 0});
  if (!engine.start().ok()) std::abort();
  engine.consume_output(engine.output().size());
  while (!input.empty()) {
    const std::size_t n = std::min(step, input.size());
    auto room = engine.prepare(n);
    std::copy_n(input.begin(), n, room.begin());
    input = input.subspan(n);
    if (!engine.commit(n).ok()) break;
    engine.consume_output(engine.output().size());
    if (engine.record_remaining() == 0 || engine.record_remaining() > 16384 + 256 + 5) std::abort();
  }
  return 0;
}
