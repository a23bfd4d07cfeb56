#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace skarn::app::dispatcher {

// Reads the server name of a TLS ClientHello from the bytes a client sent
// first. Everything is bounds-checked against the record length.
struct SniffResult {
  enum class Kind { Incomplete, NotTlsOrNoName, Name };
  Kind kind = Kind::Incomplete;
  std::string name;
};

inline constexpr std::size_t kMaxSniffBytes = 16384;

SniffResult parse_client_hello(std::span<const std::uint8_t> data);

}  // namespace skarn::app::dispatcher
