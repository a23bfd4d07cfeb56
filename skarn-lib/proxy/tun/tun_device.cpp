#include "skarn-lib/proxy/tun/tun_device.h"

#include "skarn-lib/proxy/tun/packet_flow.h"

namespace skarn::proxy::tun {

Result<std::unique_ptr<TunDevice>> open_tun_device(const config::TunOptions& options, asio::any_io_executor) {
  return open_packet_flow_device(options);
}

}  // namespace skarn::proxy::tun
