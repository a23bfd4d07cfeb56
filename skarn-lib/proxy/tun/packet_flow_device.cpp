#include <sys/epoll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "skarn-lib/proxy/tun/packet_flow.h"
#include "skarn-lib/proxy/tun/tun_device.h"
#include "skarn-lib/proxy/tun/vnet_header.h"
#include "skarn-netstack/packet/checksum.h"
#include "skarn-netstack/stack.h"

namespace skarn::proxy::tun {

namespace {

constexpr std::size_t kPacketFlowBatch = 256;
constexpr std::size_t kPacketFlowDefaultMtu = 1500;

// The payload size of the segments an offloaded TCP packet of the stack
// stands for (`h` is its header for a system TUN device): what the MTU
// leaves after the packet's own IP and TCP headers, as that device's kernel
// would cut it. 0 when the headers leave no room.
std::uint32_t segment_size(std::span<const std::uint8_t> packet, const VnetHeader& h, std::size_t mtu) {
  if (h.gso_size) return h.gso_size;
  std::size_t headers = std::size_t(h.csum_start) + std::size_t(packet[h.csum_start + 12] >> 4) * 4;
  return mtu > headers ? std::uint32_t(mtu - headers) : 0;
}

// The packet with its TCP checksum made final: the field holds only the
// pseudo-header's sum, so the sum over the TCP part, field included.
netstack::Packet with_complete_checksum(std::span<const std::uint8_t> packet, const VnetHeader& h) {
  netstack::Packet out(packet.begin(), packet.end());
  netstack::packet::Checksum sum;
  sum.add(out.data() + h.csum_start, out.size() - h.csum_start);
  std::uint16_t final_sum = sum.finish();
  out[h.csum_start + h.csum_offset] = std::uint8_t(final_sum >> 8);
  out[h.csum_start + h.csum_offset + 1] = std::uint8_t(final_sum);
  return out;
}

// The host's device descriptors as one readiness on the stack's loop: the
// bridge's epoll set of them (edge-triggered: a packet's arrival is
// reported once, so a host that reads nothing now is not asked again until
// the next one), waited on through the loop's reactor.
class DeviceWatch : public std::enable_shared_from_this<DeviceWatch> {
 public:
  // Takes `set`.
  DeviceWatch(const asio::any_io_executor& executor, int set) : set_(executor, set) {}

  // Whether a descriptor became readable since the last look (at first:
  // yes); the news is taken.
  bool take_news() { return std::exchange(news_, false); }
  void note_news() { news_ = true; }

  // After a pull that found nothing: has the loop's reactor wake
  // `receiver`'s wait once a descriptor becomes readable; true when one
  // became readable before the wait could see it (pull then).
  bool arm(PacketQueue& receiver) {
    if (!armed_) {
      armed_ = true;
      set_.async_wait(asio::posix::descriptor_base::wait_read,
                      [weak = weak_from_this(), receiver = receiver.shared_from_this()](const boost::system::error_code&) {
                        // Gone with its device: the wait was cancelled, nobody waits.
                        auto self = weak.lock();
                        if (!self) return;
                        self->armed_ = false;
                        self->news_ = true;
                        receiver->wake();
                      });
    }
    // The reactor reports only what comes after the wait was queued; what
    // came between the pull and now is in the set.
    epoll_event events[8];
    if (::epoll_wait(set_.native_handle(), events, 8, 0) > 0) news_ = true;
    return news_;
  }

 private:
  asio::posix::stream_descriptor set_;
  bool armed_ = false;
  bool news_ = true;
};

// The packet-flow bridge as a device: packets from the host's queue, output
// through the host's callback on the engine thread. The ready flag belongs
// to the install generation this device took. For a host that installed an
// offload callback the stack sends TCP as the runner's own TUN device takes
// it: packets of up to 64 KB with partial checksums, each handed over once
// instead of one callback, header and checksum per segment.
class PacketFlowDevice final : public TunDevice {
 public:
  PacketFlowDevice(packet_flow::Taken taken, std::size_t mtu) : taken_(std::move(taken)), mtu_(mtu) {}
  ~PacketFlowDevice() override {
    if (ready_set_) packet_flow::clear_ready(taken_.generation);
  }

  asio::awaitable<Result<bool>> receive(std::vector<netstack::Packet>& out, netstack::NetStack& stack) override {
    auto receiver = taken_.receiver;
    const bool host_reads_here_now = co_await host_reads_here();
    if (host_reads_here_now) {
      // The host's device is read on this thread while the stack waits for
      // it: a packet reaches the stack after one wake-up, this thread's,
      // instead of the host reader's and then this one's.
      if (std::exchange(pulled_, false)) {
        // A device that had packets at the last pull may never run dry
        // (a flood of datagrams), and a pull completes without suspending:
        // the loop's other work (the stack's output, the sessions' sends,
        // timers, the reactor) runs between two pulls, or it never runs
        // while the flood lasts and the queues behind the stack overflow.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      for (;;) {
        const bool closed = receiver->closed();  // before the drain: nothing pushed after it is missed
        receiver->drain(out, kPacketFlowBatch);
        if (!out.empty()) break;
        if (closed) co_return false;
        // The device is read only once it had news: a cycle of the stack
        // that finds nothing queued costs no read of every queue.
        if (device_ready_->take_news() && packet_flow::pull_now() > 0) {
          device_ready_->note_news();  // a full batch may have left more
          pulled_ = true;
          continue;
        }
        if (device_ready_->arm(*receiver)) continue;
        co_await receiver->wait();
      }
      return_spares(stack);
      co_return true;
    }
    auto first = co_await receiver->next();
    if (!first) co_return false;
    out.push_back(std::move(*first));
    receiver->drain(out, kPacketFlowBatch - 1);
    return_spares(stack);
    co_return true;
  }
  Result<void> send(const netstack::Packet& packet) override {
    if (!taken_.offload_output) {
      taken_.output(packet);
      return ok();
    }
    // With offload on, every TCP packet of the stack has a partial
    // checksum; everything else is final.
    VnetHeader h = offload_header(packet, mtu_, true);
    if (!(h.flags & kNeedsChecksum)) {
      taken_.output(packet);
    } else if (std::uint32_t segment = segment_size(packet, h, mtu_)) {
      taken_.offload_output(packet, segment);
    } else {
      // An MTU too small for the headers: the host gets the final packet a
      // segment size of 0 promises.
      taken_.output(with_complete_checksum(packet, h));
    }
    return ok();
  }
  // A host that takes parts gets every TCP packet with a payload so, its
  // payload read from the socket's buffer during the call.
  bool send_now(std::span<const std::uint8_t> headers, std::span<const std::uint8_t> payload,
                std::span<const std::uint8_t> tail) override {
    if (!taken_.offload_parts_output) return false;
    VnetHeader h = offload_header(headers, headers.size() + payload.size() + tail.size(), mtu_, true);
    if (!(h.flags & kNeedsChecksum)) return false;
    std::uint32_t segment = segment_size(headers, h, mtu_);
    if (segment == 0) return false;  // whole, through send(), which completes it
    return taken_.offload_parts_output(headers, payload, tail, segment);
  }
  void mark_ready() override { ready_set_ = packet_flow::mark_ready(taken_.generation); }
  std::size_t mtu() const override { return mtu_; }
  std::size_t segmentation_offload() const override { return taken_.offload_output ? taken_.offload_limit : 0; }
  // The bridge's input checked every TCP packet the host's system did not
  // vouch for: the stack sums none again.
  bool verifies_checksums() const override { return true; }

 private:
  // The large buffers the stack is done with go back to the bridge, which
  // lends them to the host's reader for the next large packets. One the
  // stack allocated for itself stays in its pool.
  static void return_spares(netstack::NetStack& stack) {
    give_back_large_buffers(stack, packet_flow::spare_room(), packet_flow::kMaxLentBuffer,
                            [](netstack::Packet spare) { packet_flow::keep_spare(std::move(spare)); });
  }

  // Whether the host lets this thread read its device (see
  // packet_flow::set_pull); its set is watched from the first call that
  // finds it on.
  asio::awaitable<bool> host_reads_here() {
    if (device_ready_) co_return true;
    const int set = packet_flow::take_pull_set(taken_.generation);
    if (set < 0) co_return false;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    device_ready_ = std::make_shared<DeviceWatch>(executor, set);
    co_return true;
  }

  packet_flow::Taken taken_;
  std::size_t mtu_;
  bool ready_set_ = false;
  std::shared_ptr<DeviceWatch> device_ready_;
  bool pulled_ = false;  // the last receive's batch came from a pull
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
