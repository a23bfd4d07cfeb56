#include "skarn-lib/proxy/tun/system_tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/uio.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/tun/rtnetlink.h"
#include "skarn-lib/proxy/tun/tun_queues.h"
#include "skarn-lib/proxy/tun/tun_reader.h"
#include "skarn-lib/proxy/tun/tun_writer.h"
#include "skarn-lib/proxy/tun/vnet_header.h"
#include "skarn-netstack/packet/ip.h"

namespace skarn::proxy::tun {

namespace {

constexpr std::string_view kSystemTunLog = "skarn::proxy::tun";
constexpr std::size_t kDefaultMtu = 1500;
constexpr std::size_t kBatch = 256;
constexpr std::uint32_t kMainTable = 254;

// The network's own address: the kernel refuses routes with host bits set.
boost::asio::ip::address network_address(const config::IpNet& net) {
  if (net.addr.is_v4()) {
    std::uint32_t bits = net.addr.to_v4().to_uint();
    std::uint32_t mask = net.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - std::min<int>(net.prefix, 32));
    return boost::asio::ip::address_v4(bits & mask);
  }
  auto bytes = net.addr.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int keep = std::clamp(int(net.prefix) - int(i) * 8, 0, 8);
    bytes[i] &= std::uint8_t(0xff00 >> keep);
  }
  return boost::asio::ip::address_v6(bytes);
}

class SystemTunDevice final : public TunDevice {
 public:
  // `queues`: the device's descriptors, the first of which the stream
  // owns; the others are the device's to close.
  SystemTunDevice(asio::any_io_executor executor, std::vector<int> queues, std::string name, std::uint32_t ifindex,
                  std::size_t mtu)
      : tun_(executor, queues.at(0)), queues_(std::move(queues)), name_(std::move(name)), ifindex_(ifindex), mtu_(mtu) {}

  ~SystemTunDevice() override {
    reader_.reset();  // its thread reads the descriptor closed below
    writer_.reset();  // and the writer's threads write it
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (auto r = rtnetlink::delete_rule(*it); !r) log::warn(kSystemTunLog, "tun cleanup: {}", r.error().display());
    }
    for (const auto& route : routes_) {
      if (auto r = rtnetlink::delete_route(ifindex_, route); !r) {
        log::warn(kSystemTunLog, "tun cleanup: {}", r.error().display());
      }
    }
    boost::system::error_code ec;
    for (std::size_t i = 1; i < queues_.size(); ++i) ::close(queues_[i]);
    tun_.close(ec);  // the interface and what is left on it go with the last descriptor
    net::remove_own_tun_interface(name_);
    log::info(kSystemTunLog, "tun device {} removed", name_);
  }

  Result<void> configure(const config::TunOptions& options) {
    SKARN_TRY_VOID(rtnetlink::set_link(ifindex_, std::uint32_t(mtu_), true));
    SKARN_TRY_VOID(rtnetlink::add_address(ifindex_, options.gateway.addr, options.gateway.prefix));
    bool v6 = options.gateway_v6.has_value();
    if (v6) {
      SKARN_TRY_VOID(rtnetlink::add_address(ifindex_, options.gateway_v6->addr, options.gateway_v6->prefix));
    }
    std::uint32_t table = options.route_table == 0 ? kMainTable : options.route_table;
    std::vector<rtnetlink::Route> wanted;
    if (options.route_all) {
      wanted.push_back({boost::asio::ip::address_v4::any(), 0, table});
      if (v6) wanted.push_back({boost::asio::ip::address_v6::any(), 0, table});
    } else {
      for (const auto& net : options.routes) wanted.push_back({network_address(net), net.prefix, table});
    }
    for (const auto& route : wanted) {
      SKARN_TRY_VOID(rtnetlink::add_route(ifindex_, route));
      routes_.push_back(route);
    }
    if (table != kMainTable && !wanted.empty()) {
      for (bool family_v6 : {false, true}) {
        bool used = false;
        for (const auto& r : wanted) used |= r.destination.is_v6() == family_v6;
        if (!used) continue;
        rtnetlink::Rule main{family_v6, kRulePriority, kMainTable, 0u};
        SKARN_TRY_VOID(rtnetlink::add_rule(main));
        rules_.push_back(main);
        rtnetlink::Rule tun{family_v6, kRulePriority + 1, table, std::nullopt};
        SKARN_TRY_VOID(rtnetlink::add_rule(tun));
        rules_.push_back(tun);
      }
    }
    log::info(kSystemTunLog, "tun device {} is up: {} mtu {}, {} routes in table {}", name_, options.gateway.to_string(),
              mtu_, routes_.size(), table);
    return ok();
  }

  // The reader's thread reads the device; the stack's thread takes what
  // it read in batches and gives the large buffers it is done with back.
  asio::awaitable<Result<bool>> receive(std::vector<netstack::Packet>& out, netstack::NetStack& stack) override {
    if (!reader_) {
      reader_ = std::make_unique<TunReader>(queues_, offload_);
      if (auto started = reader_->start(); !started) {
        reader_.reset();
        co_return std::move(started).error();
      }
    }
    const auto& queue = reader_->queue();
    auto first = co_await queue->next();
    if (!first) {
      if (auto failure = reader_->failure()) co_return std::move(*failure);
      co_return false;  // the device ended, or the pump is being dropped
    }
    out.push_back(std::move(*first));
    queue->drain(out, kBatch - 1);
    give_back_large_buffers(stack, reader_->spare_room(), TunReader::kMaxRead,
                            [&](netstack::Packet spare) { reader_->keep_spare(std::move(spare)); });
    co_return true;
  }

  // With the virtio header the writer takes every packet: a large one is
  // written on its flow's lane, beside the stack.
  Result<void> send(const netstack::Packet& packet) override {
    if (offload_) {
      VnetHeader header = offload_header(packet, mtu_, segmentation_);
      const std::span<const std::uint8_t> whole[1] = {packet};
      return writer().write(header, whole, packet.size());
    }
    for (;;) {
      if (::write(tun_.native_handle(), packet.data(), packet.size()) >= 0) return ok();
      if (errno == EINTR) continue;
      return SkarnError::io_errno(errno, "write to tun");
    }
  }

  // Only with segmentation offload, whose partial checksums the kernel
  // completes: the stack then leaves the payload where it lies (the writer
  // copies what it hands to a lane).
  bool send_now(std::span<const std::uint8_t> headers, std::span<const std::uint8_t> payload,
                std::span<const std::uint8_t> tail) override {
    if (!offload_ || !segmentation_) return false;
    const std::size_t length = headers.size() + payload.size() + tail.size();
    VnetHeader header = offload_header(headers, length, mtu_, segmentation_);
    const std::span<const std::uint8_t> parts[3] = {headers, payload, tail};
    // A refused write: the packet is queued and tried once more.
    return writer().write(header, std::span(parts, tail.empty() ? 2 : 3), length).ok();
  }

  // The kernel hands over TCP segments of up to 64 KB (segmentation
  // offload) with checksums left to the receiver; one read then replaces
  // dozens.
  void set_offload(bool on) { offload_ = on; }
  // The kernel also takes TCP packets of up to 64 KB with a partial
  // checksum and cuts them into segments itself: one write then replaces
  // dozens on the download side.
  void set_segmentation(bool on) { segmentation_ = on; }

  std::size_t mtu() const override { return mtu_; }
  std::size_t segmentation_offload() const override { return segmentation_ ? kMaxOffloadedPacket : 0; }
  // Only with the per-packet header, which says whose checksum is whose.
  bool verifies_checksums() const override { return offload_; }

 private:
  asio::posix::stream_descriptor tun_;
  std::vector<int> queues_;  // the first is tun_'s
  std::string name_;
  std::uint32_t ifindex_;
  std::size_t mtu_;
  std::vector<rtnetlink::Route> routes_;
  std::vector<rtnetlink::Rule> rules_;
  bool offload_ = false;
  bool segmentation_ = false;
  std::unique_ptr<TunReader> reader_;  // from the first receive on

  TunWriter& writer() {
    if (!writer_) {
      // A lane per queue: each flow is written, and so read, on one queue.
      writer_ = queues_.size() > 1 ? std::make_unique<TunWriter>(queues_)
                                   : std::make_unique<TunWriter>(tun_.native_handle(), TunWriter::default_lanes());
      // Without its threads the writer writes every packet at once.
      if (auto started = writer_->start(); !started) {
        log::warn(kSystemTunLog, "tun device {}: {}", name_, started.error().display());
      }
    }
    return *writer_;
  }
  std::unique_ptr<TunWriter> writer_;  // from the first send on
};

}  // namespace

std::string tun_interface_name(const std::string& device_id) {
  auto scheme = device_id.find("://");
  return scheme == std::string::npos ? device_id : device_id.substr(scheme + 3);
}

Result<std::unique_ptr<TunDevice>> open_system_tun_device(const config::TunOptions& options,
                                                          asio::any_io_executor executor) {
  std::string name = tun_interface_name(options.device_id);
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return SkarnError::invalid_config(fmt::format("tun device name {} must be 1 to {} bytes", name, IFNAMSIZ - 1));
  }
  // A queue per writer lane, each read on a thread of its own.
  auto opened = open_tun_queues(name, TunWriter::default_lanes(), IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
  if (opened.fds.empty()) {
    return opened.failed_at_open ? SkarnError::io_errno(opened.error, "open /dev/net/tun")
                                 : SkarnError::io_errno(opened.error, fmt::format("create tun device {}", name));
  }
  if (opened.single_queue) {
    static std::once_flag logged;
    std::call_once(logged, [&] { log::info(kSystemTunLog, "tun device {}: no multi-queue support, one queue", name); });
  }
  for (int queue : opened.fds) ::fcntl(queue, F_SETFL, ::fcntl(queue, F_GETFL) | O_NONBLOCK);
  const int fd = opened.fds[0];
  // Checksum and TCP segmentation offload; without them the device still
  // carries its per-packet header, which then always says "no offload".
  bool offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  std::uint32_t ifindex = ::if_nametoindex(name.c_str());
  if (ifindex == 0) {
    int err = errno;
    for (int queue : opened.fds) ::close(queue);
    return SkarnError::io_errno(err, fmt::format("index of tun device {}", name));
  }
  net::add_own_tun_interface(name);
  std::size_t mtu = options.mtu ? *options.mtu : kDefaultMtu;
  auto device = std::make_unique<SystemTunDevice>(executor, std::move(opened.fds), name, ifindex, mtu);
  device->set_offload(true);
  device->set_segmentation(offload);
  if (!offload) log::debug(kSystemTunLog, "tun device {}: no segmentation offload", name);
  // A failed step leaves nothing behind: the device undoes what it added.
  SKARN_TRY_VOID(device->configure(options));
  return std::unique_ptr<TunDevice>(std::move(device));
}

}  // namespace skarn::proxy::tun
