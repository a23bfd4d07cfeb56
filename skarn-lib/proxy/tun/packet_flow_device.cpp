#include "skarn-lib/proxy/tun/packet_flow.h"
#include "skarn-lib/proxy/tun/tun_device.h"

namespace skarn::proxy::tun {

namespace {

constexpr std::size_t kPacketFlowBatch = 256;
constexpr std::size_t kPacketFlowDefaultMtu = 1500;

// The packet-flow bridge as a device: packets from the host's queue, output
// through the host's callback on the engine thread. The ready flag belongs
// to the install generation this device took.
class PacketFlowDevice final : public TunDevice {
 public:
  PacketFlowDevice(packet_flow::Taken taken, std::size_t mtu) : taken_(std::move(taken)), mtu_(mtu) {}
  ~PacketFlowDevice() override {
    if (ready_set_) packet_flow::clear_ready(taken_.generation);
  }

  asio::awaitable<Result<bool>> receive(std::vector<netstack::Packet>& out, netstack::NetStack&) override {
    auto receiver = taken_.receiver;
    auto first = co_await receiver->next();
    if (!first) co_return false;
    out.push_back(std::move(*first));
    receiver->drain(out, kPacketFlowBatch - 1);
    co_return true;
  }
  Result<void> send(const netstack::Packet& packet) override {
    taken_.output(packet);
    return ok();
  }
  void mark_ready() override { ready_set_ = packet_flow::mark_ready(taken_.generation); }
  std::size_t mtu() const override { return mtu_; }

 private:
  packet_flow::Taken taken_;
  std::size_t mtu_;
  bool ready_set_ = false;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> open_packet_flow_device(const config::TunOptions& options) {
  if (options.device_id != packet_flow::kDeviceId) {
    return SkarnError::invalid_config("embedded mode accepts only the bounded packet-flow bridge");
  }
  SKARN_TRY(auto taken, packet_flow::take());
  // The host's MTU is honoured: it is what the host's interface carries.
  std::size_t mtu = options.mtu ? *options.mtu : kPacketFlowDefaultMtu;
  return std::unique_ptr<TunDevice>(std::make_unique<PacketFlowDevice>(std::move(taken), mtu));
}

}  // namespace skarn::proxy::tun
