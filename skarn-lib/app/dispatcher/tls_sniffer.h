#pragma once

#include <cstdint>
#include <span>

#include "skarn-lib/app/dispatcher/sniffer.h"

namespace skarn::app::dispatcher {

inline constexpr std::size_t kMaxSniffBytes = 16384;

// Reads the server name of a TLS ClientHello from the bytes a client sent
// first. Everything is bounds-checked against the record length.
SniffResult parse_client_hello(std::span<const std::uint8_t> data);

// TLS clients of port 443: the ClientHello's server name.
class TlsSniffer final : public Sniffer {
 public:
  bool sniffs_port(std::uint16_t port) const override { return port == 443; }
  std::size_t max_bytes() const override { return kMaxSniffBytes; }
  SniffResult sniff(std::span<const std::uint8_t> first_bytes) const override {
    return parse_client_hello(first_bytes);
  }
};

}  // namespace skarn::app::dispatcher
