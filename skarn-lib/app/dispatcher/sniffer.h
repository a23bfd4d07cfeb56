#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace skarn::app::dispatcher {

// What the bytes a client sent first tell about the host it wants.
struct SniffResult {
  // Incomplete: more bytes may still tell; NoName: no more bytes will.
  enum class Kind { Incomplete, NoName, Name };
  Kind kind = Kind::Incomplete;
  std::string name;
};

// Reads the host name a client wants out of its first bytes, for a
// connection that arrived addressed to an IP only. The dispatcher reads
// until the sniffer decides or max_bytes() have come, then hands every byte
// read on to the outbound. Implementations hold no state: one instance
// serves every connection, from any thread.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // Whether connections to this destination port are sniffed at all.
  virtual bool sniffs_port(std::uint16_t port) const = 0;
  // The most bytes read before giving up.
  virtual std::size_t max_bytes() const = 0;
  virtual SniffResult sniff(std::span<const std::uint8_t> first_bytes) const = 0;
};

}  // namespace skarn::app::dispatcher
