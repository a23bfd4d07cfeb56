/*
 * Chooses the device by comparing the whole id with the packet-flow one; any other id goes to the
 * system opener, which alone receives the executor.
 */
#include "skarn-lib/proxy/tun/tun_device.h"

#include "skarn-lib/proxy/tun/packet_flow.h"
#include "skarn-lib/proxy/tun/system_tun_device.h"

namespace skarn::proxy::tun {

Result<std::unique_ptr<TunDevice>> open_tun_device(const config::TunOptions& options,
                                                   asio::any_io_executor executor) {
  if (options.device_id == packet_flow::kDeviceId) return open_packet_flow_device(options);
  return open_system_tun_device(options, std::move(executor));
}

}  // namespace skarn::proxy::tun
