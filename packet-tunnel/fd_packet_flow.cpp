#include "packet-tunnel/fd_packet_flow.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/core/error.h"
#include "kit/core/socket_failure_log.h"
#include "packet-tunnel/tun_offload.h"

namespace corvane::tunnel {
namespace {

// The largest read: a 64 KB offloaded packet and then some, so that a
// longer one shows as such instead of being cut.
constexpr std::size_t kReadBuffer = 65536 + 256;
// Header, IP and TCP headers and the payloads of one batch.
constexpr std::size_t kMaxGather = 2 + 64;
// The memory of one batch of reads: a few offloaded packets of 64 KB or a
// whole batch of MTU-sized ones, and room for one read more.
constexpr std::size_t kArenaBytes = 16 * kReadBuffer;
// A packet read into a lent buffer that stays there: one of this size or
// more is worth a buffer of its own; a smaller one is copied out. And the
// most lent buffers one batch hands on, as many as the batch's own memory
// holds offloaded packets.
constexpr std::size_t kLargePacket = 16384;
constexpr std::size_t kMaxLentPerBatch = kArenaBytes / kReadBuffer;

// The flow whose reader thread this is: a read armed from inside its own
// completion needs no wake-up, the loop looks at the armed read next.
thread_local const FdPacketFlow* current_reader = nullptr;

int protocol_of(const std::uint8_t* packet) { return (packet[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4; }

// A write now that the device refused because it is full is queued and
// tried again; any other failure loses the packet, as in a batch.
bool written_or_lost(const skarn::Result<void>& written) {
  return written || written.error().io_code() != std::errc::operation_would_block;
}

}  // namespace

FdPacketFlow::FdPacketFlow(int fd, bool vnet_header)
    : fd_(fd), vnet_header_(vnet_header), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (vnet_header_) {
    writer_ = std::make_unique<skarn::proxy::tun::TunWriter>(fd_, skarn::proxy::tun::TunWriter::default_lanes());
    (void)writer_->start();  // without its threads it writes every packet at once
  }
  reader_ = std::thread([this] { run(); });
}

FdPacketFlow::~FdPacketFlow() {
  stopping_ = true;
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
  reader_.join();
  writer_.reset();
  ::close(wake_fd_);
  ::close(fd_);
}

void FdPacketFlow::readPackets(ReadCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(completion);
  }
  if (current_reader == this) return;
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
}

void FdPacketFlow::setReadBufferLender(std::shared_ptr<ReadBufferLender> lender) {
  std::lock_guard lock(mutex_);
  lender_ = std::move(lender);
}

void FdPacketFlow::use_lender(std::shared_ptr<ReadBufferLender> lender) {
  if (lender == reader_lender_) return;
  if (lent_.token) reader_lender_->giveBack(lent_.token);
  lent_ = {};
  reader_lender_ = std::move(lender);
}

bool FdPacketFlow::read_one(std::size_t& used, std::vector<ReadPacket>& packets) {
  // With a lender every read goes into a lent buffer: a large packet stays
  // in it and is handed on, a small one is copied into the batch's memory
  // and the buffer takes the next read.
  if (reader_lender_ && !lent_.token) lent_ = reader_lender_->lend(kReadBuffer);
  const bool into_lent = lent_.token != nullptr;
  std::uint8_t* buffer = into_lent ? lent_.data : arena_.data() + used;
  VnetHeader header{};
  ssize_t n;
  for (;;) {
    if (vnet_header_) {
      iovec parts[2] = {{&header, sizeof(header)}, {buffer, kReadBuffer}};
      n = ::readv(fd_, parts, 2);
    } else {
      n = ::read(fd_, buffer, kReadBuffer);
    }
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) {
    if (errno != EAGAIN) closed_ = true;
    return false;
  }
  if (n == 0) {
    closed_ = true;
    return false;
  }
  std::size_t length = std::size_t(n);
  bool verified = false;
  if (vnet_header_) {
    if (length < sizeof(header)) return true;  // no packet behind it
    length -= sizeof(header);
    if (length == 0) return true;
    auto packet = std::span<std::uint8_t>(buffer, length);
    if ((header.gso_type & ~kVnetGsoEcn) != kVnetGsoNone && length > kMaxOffloadedPacket) {
      // Longer than the engine's input takes: cut it as the kernel would
      // have. The cut computes every checksum afresh.
      const std::size_t first = cut_.size();
      if (!split_tcp_packet(packet, header.gso_size, cut_)) return true;
      for (std::size_t i = first; i < cut_.size(); ++i) packets.push_back({cut_[i], protocol_of(cut_[i].data()), true});
      return true;
    }
    // A packet of this machine's own whose TCP checksum the kernel left to
    // the device, or one the kernel checked: the engine need not sum it.
    // Any other partial checksum (UDP) is completed, the engine reads it.
    const bool partial = header.flags & kVnetNeedsChecksum;
    verified = (partial && header.csum_offset == kTcpChecksumOffset) || (header.flags & kVnetDataValid);
    if (partial && header.csum_offset != kTcpChecksumOffset && !complete_partial_checksum(packet, header)) {
      return true;  // malformed: dropped
    }
  }
  if (into_lent) {
    if (length >= kLargePacket) {
      packets.push_back({{buffer, length}, protocol_of(buffer), verified, lent_.token});
      lent_ = {};
      return true;
    }
    std::memcpy(arena_.data() + used, buffer, length);
    buffer = arena_.data() + used;
  }
  packets.push_back({{buffer, length}, protocol_of(buffer), verified});
  used += length;
  return true;
}

void FdPacketFlow::run() {
  current_reader = this;
  arena_.resize(kArenaBytes);
  std::vector<ReadPacket> packets;
  packets.reserve(kReadBatch);
  while (!stopping_) {
    bool armed;
    std::shared_ptr<ReadBufferLender> lender;
    {
      std::lock_guard lock(mutex_);
      armed = static_cast<bool>(pending_);
      lender = lender_;
    }
    use_lender(std::move(lender));
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, static_cast<short>(armed && !closed_ ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)::read(wake_fd_, &v, sizeof(v));
    }
    if (!armed || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    packets.clear();
    cut_.clear();
    // Reads until the device is empty, the batch full, or its memory too
    // short for one more packet of the largest size.
    std::size_t used = 0;
    std::size_t lent = 0;
    while (packets.size() < kReadBatch && arena_.size() - used >= kReadBuffer && lent < kMaxLentPerBatch) {
      const std::size_t before = packets.size();
      if (!read_one(used, packets)) break;
      if (packets.size() > before && packets.back().lent) ++lent;  // a lent packet comes alone
    }
    if (packets.empty()) continue;
    ReadCompletion completion;
    {
      std::lock_guard lock(mutex_);
      completion = std::move(pending_);
      pending_ = nullptr;
    }
    if (completion) {
      completion(packets);
    } else {
      for (const auto& p : packets) {
        if (p.lent) reader_lender_->giveBack(p.lent);
      }
    }
  }
  use_lender(nullptr);  // the buffer lent for the next read goes back
}

bool FdPacketFlow::writePackets(const std::vector<Packet>& packets, const std::vector<int>&) {
  return vnet_header_ ? write_coalesced(packets, true) : write_plain(packets);
}

namespace {

// One write of a batch to the device. A full device that refuses the
// batch's first write refuses the batch (false: the caller retries it
// whole); a later write waits a little for room, and is lost after that, as
// a full device would lose it.
bool write_or_refuse(int fd, const iovec* parts, int count, bool first_of_batch) {
  for (;;) {
    ssize_t n = ::writev(fd, parts, count);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (first_of_batch) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0) continue;
    }
    return true;
  }
}

}  // namespace

bool FdPacketFlow::write_plain(const std::vector<Packet>& packets) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    iovec part{const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()};
    if (!write_or_refuse(fd_, &part, 1, i == 0)) return false;
  }
  return true;
}

bool FdPacketFlow::writePacketNow(std::span<const std::uint8_t> packet, int, std::uint16_t segments) {
  if (!vnet_header_) return false;
  VnetHeader header{};
  if (segments != 0) {
    auto offloaded = offloaded_packet_header(packet, segments);
    if (!offloaded) return true;  // malformed: dropped, as a batch write drops it
    header = *offloaded;
  }
  const std::span<const std::uint8_t> whole[1] = {packet};
  return written_or_lost(writer_->write(header, whole, packet.size()));
}

bool FdPacketFlow::writePacketPartsNow(std::span<const std::span<const std::uint8_t>> parts, std::size_t length, int,
                                       std::uint16_t segments) {
  if (!vnet_header_ || parts.empty() || parts.size() > kMaxPacketParts || segments == 0) return false;
  auto header = offloaded_packet_header(parts[0], length, segments);
  if (!header) return true;  // malformed: dropped, as a batch write drops it
  return written_or_lost(writer_->write(*header, parts, length));
}

bool FdPacketFlow::writeOffloadedPackets(const std::vector<Packet>& packets, const std::vector<int>&,
                                         const std::vector<std::uint16_t>& segments) {
  if (!vnet_header_) {
    // Cut here what the kernel would have cut; the cut makes every
    // checksum final.
    std::vector<Packet> cut;
    cut.reserve(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (segments[i] == 0) cut.push_back(packets[i]);
      else (void)split_tcp_packet(packets[i], segments[i], cut);  // malformed: dropped
    }
    return write_plain(cut);
  }
  const std::span<const Packet> all(packets);
  std::size_t i = 0;
  while (i < packets.size()) {
    if (segments[i] == 0) {
      // Plain packets between offloaded ones still go joined where they can.
      std::size_t j = i + 1;
      while (j < packets.size() && segments[j] == 0) ++j;
      if (!write_coalesced(all.subspan(i, j - i), i == 0)) return false;
      i = j;
      continue;
    }
    const auto& p = packets[i];
    if (auto header = offloaded_packet_header(p, segments[i])) {
      iovec parts[2] = {{&*header, sizeof(*header)}, {const_cast<std::uint8_t*>(p.data()), p.size()}};
      if (!write_or_refuse(fd_, parts, 2, i == 0)) return false;
    }
    ++i;
  }
  return true;
}

bool FdPacketFlow::write_coalesced(std::span<const Packet> packets, bool first_of_batch) {
  const auto runs = coalesce_tcp_segments(packets);
  std::vector<iovec> parts;
  parts.reserve(kMaxGather);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto& run = runs[r];
    parts.clear();
    parts.push_back({const_cast<VnetHeader*>(&run.header), sizeof(run.header)});
    if (run.count == 1) {
      const auto& p = packets[run.first];
      parts.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    } else {
      parts.push_back({const_cast<std::uint8_t*>(run.headers.data()), run.header_length});
      for (std::size_t k = run.first; k < run.first + run.count; ++k) {
        const auto& p = packets[k];
        parts.push_back({const_cast<std::uint8_t*>(p.data()) + run.payload_offset, p.size() - run.payload_offset});
      }
    }
    if (!write_or_refuse(fd_, parts.data(), int(parts.size()), first_of_batch && r == 0)) return false;
  }
  return true;
}

std::string_view tun_error_code(TunStep step, int err) {
  // The device node itself refused this user (its file mode), whatever
  // capability the program holds.
  if (step == TunStep::openDevice && err == EACCES) return "tunDeviceNotAccessible";
  // The program lacks its network capability.
  if (err == EPERM || err == EACCES) return "tunPermissionDenied";
  return "tunUnavailable";
}

namespace {

// A failed operation on the device is logged once with its errno, beside
// the error that goes back to the application.
kit::Error tun_error(TunStep step, int err, const std::string& what, std::string_view operation,
                     const std::string& device) {
  static kit::SocketFailureLog failures(kit::AppLog::logger(kit::LogCategory::tunnelRuntime));
  failures.report(operation, device, err);
  return kit::make_error(std::string(tun_error_code(step, err)), what + std::strerror(err));
}

}  // namespace

kit::Result<TunDevice> open_tun_device(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return tun_error(TunStep::openDevice, errno, "/dev/net/tun cannot be opened: ", "open(/dev/net/tun)", name);
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    int err = errno;
    ::close(fd);
    return tun_error(TunStep::createInterface, err, "The TUN device cannot be created: ", "ioctl(TUNSETIFF)", name);
  }
  TunDevice d;
  // Without it the kernel hands over and takes only MTU-sized packets, one
  // system call each; the header stays and then always says "none".
  d.offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  d.fd = fd;
  d.name = req.ifr_name;
  d.index = ::if_nametoindex(req.ifr_name);
  return d;
}

}  // namespace corvane::tunnel
