#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skarn-lib/session/socks_addr.h"

namespace skarn::session {

// The engine's datagram as it travels between an inbound and the dispatcher.
struct UdpPacket {
  std::vector<std::uint8_t> data;
  SocksAddr src_addr;
  SocksAddr dst_addr;

  // UdpPacket { src_addr: .., dst_addr: .., data: <n bytes> }
  std::string debug_string() const;
};

}  // namespace skarn::session
