#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/core/error.h"
#include "packet-tunnel/packet_flow.h"
#include "skarn-lib/proxy/tun/tun_writer.h"

namespace corvane::tunnel {

// A packet flow over a descriptor that carries one IP packet per read and
// write: a TUN device opened with IFF_NO_PI, or a SOCK_SEQPACKET socket
// whose peer plays the system. One reader thread serves armed reads.
//
// Over a TUN device with a virtio network header (`vnet_header`), reads
// hand over the kernel's offloaded TCP packets of up to 64 KB whole (a
// partial TCP checksum left as the kernel vouches for it), since the
// engine's packet input takes them, and
// writes join consecutive segments of one TCP flow into one offloaded
// packet that the kernel cuts up again.
class FdPacketFlow final : public PacketFlow {
 public:
  static constexpr std::size_t kReadBatch = 64;

  // Takes ownership of `fd`.
  explicit FdPacketFlow(int fd, bool vnet_header = false);
  // Takes ownership of `queues` (one or more), the queues of one
  // multi-queue TUN device with the virtio header. Each queue has a reader
  // of its own, so the kernel's copies of several flows run side by side;
  // a flow is written on the queue it is read from (see TunWriter). The
  // reads still complete one at a time: a reader that has read a batch
  // while another's completion runs holds it until the next read is armed.
  explicit FdPacketFlow(std::vector<int> queues);
  ~FdPacketFlow() override;

  void readPackets(ReadCompletion completion) override;
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;
  // Large packets are then read into the lender's buffers (see
  // ReadBufferLender); a reader holds at most one buffer it has not filled.
  void setReadBufferLender(std::shared_ptr<ReadBufferLender> lender) override;
  // The queues' descriptors. Once the caller reads, the reader threads
  // sleep and a read now takes a batch from each queue whose reader is not
  // handing one over at that moment (a queue's packets stay in order).
  std::vector<int> readDescriptors() const override;
  void useCallerReads() override;
  std::size_t readPacketsNow() override;
  // Over the virtio header an offloaded packet is one write that the kernel
  // cuts up; without it (a packet socket) the flow cuts it itself.
  bool takesOffloadedPackets() const override { return vnet_header_; }
  // What this kernel's TUN device takes (see offloaded_output_limit).
  std::size_t largestOffloadedPacket() const override;
  bool writeOffloadedPackets(const std::vector<Packet>& packets, const std::vector<int>& protocols,
                             const std::vector<std::uint16_t>& segments) override;
  // Over the virtio header: one non-blocking write from the caller's
  // memory, or a copy to the writer's lane of its flow when that lane is
  // busy (see TunWriter). A packet socket leaves its packets to the batch
  // writes.
  bool writePacketNow(std::span<const std::uint8_t> packet, int protocol, std::uint16_t segments) override;
  bool writePacketPartsNow(std::span<const std::span<const std::uint8_t>> parts, std::size_t length, int protocol,
                           std::uint16_t segments) override;
  // True once the peer closed the socket (packet-socket mode), or a read
  // failed for good; the readers then read no more.
  bool closed() const { return closed_.load(); }
  // Runs `ended` once, on a reader's thread, when the flow is closed (at
  // once when it already is).
  void setClosedHandler(std::function<void()> ended);
  std::size_t queues() const { return readers_.size(); }

 private:
  // One queue's reader: its thread, and what it reads with.
  struct Reader {
    int fd = -1;
    int wake_fd = -1;
    // Under mutex_: it holds a batch and waits for a read to be armed.
    bool waiting = false;
    // The memory a batch is read into, lent to the read's completion; and
    // the segments of a packet too long for the engine, cut here.
    std::vector<std::uint8_t> arena;
    std::vector<Packet> cut;
    std::vector<ReadPacket> packets;  // the batch being handed over
    // The lender it reads with and the buffer it holds for its next read.
    std::shared_ptr<ReadBufferLender> lender;
    ReadBufferLender::Buffer lent;
    // Held while a batch is read and handed over, by the reader's thread
    // or a caller's read now: one queue's batches go out in order, and the
    // memory above has one user.
    std::mutex reading;
    std::thread thread;
  };

  void start_readers(const std::vector<int>& fds);
  void run(Reader& reader);
  // One read into the batch's memory from `used` on, appended to
  // `packets`; false when nothing more is to be had now.
  bool read_one(Reader& reader, std::size_t& used, std::vector<ReadPacket>& packets);
  // Reads a batch into `packets` (cleared first) until the device is
  // empty, the batch full or its memory short; `reading` is held.
  void read_batch(Reader& reader, std::vector<ReadPacket>& packets);
  // The lender last set, for a reader about to read.
  std::shared_ptr<ReadBufferLender> current_lender();
  // The armed read, once there is one; none when the flow stops first.
  ReadCompletion take_completion(Reader& reader);
  // The reader's switch to the lender last set, giving the buffer it holds
  // back to the one it came from.
  static void use_lender(Reader& reader, std::shared_ptr<ReadBufferLender> lender);
  bool write_plain(const std::vector<Packet>& packets);
  // `first_of_batch`: a refusal of the first write refuses the whole batch.
  bool write_coalesced(std::span<const Packet> packets, bool first_of_batch);
  // The queue a packet of this flow is written on.
  int queue_of(std::span<const std::uint8_t> packet) const;
  void mark_closed();

  int fd_;  // the first queue
  bool vnet_header_;
  std::mutex mutex_;
  ReadCompletion pending_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::function<void()> closed_handler_;  // under mutex_
  std::atomic<bool> caller_reads_{false};
  std::shared_ptr<ReadBufferLender> lender_;  // set by the owner, under mutex_
  std::vector<std::unique_ptr<Reader>> readers_;
  // Over the virtio header: the writes now.
  std::unique_ptr<skarn::proxy::tun::TunWriter> writer_;
};

// Opens a TUN device (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR) named `name` (""
// lets the kernel choose) with up to `queues` queues (IFF_MULTI_QUEUE) and
// asks for checksum and TCP segmentation offload; the queues' fds and the
// name the kernel gave. Every packet of the device carries the virtio
// header; without the offload it always says "none". A kernel without
// multi-queue devices gives one queue, which is logged once.
struct TunDevice {
  std::vector<int> fds;
  std::string name;
  unsigned index = 0;
  bool offload = false;
};
kit::Result<TunDevice> open_tun_device(const std::string& name, std::size_t queues = 1);
// The queues the provider opens its device with: one per writer lane.
std::size_t default_tun_queues();

// The case of a failed step of opening the device, as the application
// tells them apart: the device node not open to this user
// ("tunDeviceNotAccessible", EACCES on open), the program lacking its
// network capability ("tunPermissionDenied", EPERM or EACCES on
// TUNSETIFF, EPERM on open), or no TUN device here ("tunUnavailable").
enum class TunStep { openDevice, createInterface };
std::string_view tun_error_code(TunStep step, int err);

}  // namespace corvane::tunnel
