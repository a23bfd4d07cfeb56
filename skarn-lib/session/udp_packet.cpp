#include "skarn-lib/session/udp_packet.h"

#include <fmt/format.h>

namespace skarn::session {

std::string UdpPacket::debug_string() const {
  return fmt::format("UdpPacket {{ src_addr: {}, dst_addr: {}, data: {} bytes }}",
                     src_addr.debug_string(), dst_addr.debug_string(), data.size());
}

}  // namespace skarn::session
