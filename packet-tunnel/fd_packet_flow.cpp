#include "packet-tunnel/fd_packet_flow.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "kit/core/error.h"
#include "kit/core/socket_failure_log.h"
#include "packet-tunnel/tun_offload.h"
#include "skarn-lib/proxy/tun/tun_queues.h"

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

// The reader whose thread this is: a read armed from inside its own
// completion needs no wake-up for it, its loop looks at the armed read next.
thread_local const void* current_reader = nullptr;

void wake(int fd) {
  std::uint64_t one = 1;
  (void)::write(fd, &one, sizeof(one));
}

void drain(int fd) {
  std::uint64_t v;
  (void)::read(fd, &v, sizeof(v));
}

int protocol_of(const std::uint8_t* packet) { return (packet[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4; }

// A write now that the device refused because it is full is queued and
// tried again; any other failure loses the packet, as in a batch.
bool written_or_lost(const skarn::Result<void>& written) {
  return written || written.error().io_code() != std::errc::operation_would_block;
}

}  // namespace

FdPacketFlow::FdPacketFlow(int fd, bool vnet_header) : fd_(fd), vnet_header_(vnet_header) {
  // Before the writer looks: a write at once then never waits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (vnet_header_) {
    writer_ = std::make_unique<skarn::proxy::tun::TunWriter>(fd_, skarn::proxy::tun::TunWriter::default_lanes());
    (void)writer_->start();  // without its threads it writes every packet at once
  }
  start_readers({fd});
}

FdPacketFlow::FdPacketFlow(std::vector<int> queues) : fd_(queues.at(0)), vnet_header_(true) {
  for (int fd : queues) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  writer_ = std::make_unique<skarn::proxy::tun::TunWriter>(queues);
  (void)writer_->start();
  start_readers(queues);
}

void FdPacketFlow::start_readers(const std::vector<int>& fds) {
  for (int fd : fds) {
    auto reader = std::make_unique<Reader>();
    reader->fd = fd;
    reader->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reader->arena.resize(kArenaBytes);
    reader->packets.reserve(kReadBatch);
    readers_.push_back(std::move(reader));
  }
  for (auto& reader : readers_) {
    Reader* r = reader.get();
    r->thread = std::thread([this, r] { run(*r); });
  }
}

FdPacketFlow::~FdPacketFlow() {
  stopping_ = true;
  for (auto& reader : readers_) wake(reader->wake_fd);
  for (auto& reader : readers_) reader->thread.join();
  writer_.reset();
  for (auto& reader : readers_) {
    ::close(reader->wake_fd);
    ::close(reader->fd);
  }
}

void FdPacketFlow::readPackets(ReadCompletion completion) {
  // Only readers holding a batch wait for the read; the others sleep on
  // their queues and take it when they have packets.
  Reader* waiting[skarn::proxy::tun::TunWriter::kMaxQueues];
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(completion);
    for (auto& reader : readers_) {
      if (!reader->waiting || reader.get() == current_reader || count == std::size(waiting)) continue;
      reader->waiting = false;
      waiting[count++] = reader.get();
    }
  }
  for (std::size_t i = 0; i < count; ++i) wake(waiting[i]->wake_fd);
}

void FdPacketFlow::setReadBufferLender(std::shared_ptr<ReadBufferLender> lender) {
  std::lock_guard lock(mutex_);
  lender_ = std::move(lender);
}

void FdPacketFlow::use_lender(Reader& reader, std::shared_ptr<ReadBufferLender> lender) {
  if (lender == reader.lender) return;
  if (reader.lent.token) reader.lender->giveBack(reader.lent.token);
  reader.lent = {};
  reader.lender = std::move(lender);
}

bool FdPacketFlow::read_one(Reader& reader, std::size_t& used, std::vector<ReadPacket>& packets) {
  // With a lender every read goes into a lent buffer: a large packet stays
  // in it and is handed on, a small one is copied into the batch's memory
  // and the buffer takes the next read.
  if (reader.lender && !reader.lent.token) reader.lent = reader.lender->lend(kReadBuffer);
  const bool into_lent = reader.lent.token != nullptr;
  std::uint8_t* buffer = into_lent ? reader.lent.data : reader.arena.data() + used;
  VnetHeader header{};
  ssize_t n;
  for (;;) {
    if (vnet_header_) {
      iovec parts[2] = {{&header, sizeof(header)}, {buffer, kReadBuffer}};
      n = ::readv(reader.fd, parts, 2);
    } else {
      n = ::read(reader.fd, buffer, kReadBuffer);
    }
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) {
    if (errno != EAGAIN) mark_closed();
    return false;
  }
  if (n == 0) {
    mark_closed();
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
      const std::size_t first = reader.cut.size();
      if (!split_tcp_packet(packet, header.gso_size, reader.cut)) return true;
      for (std::size_t i = first; i < reader.cut.size(); ++i) {
        packets.push_back({reader.cut[i], protocol_of(reader.cut[i].data()), true});
      }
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
      packets.push_back({{buffer, length}, protocol_of(buffer), verified, reader.lent.token});
      reader.lent = {};
      return true;
    }
    std::memcpy(reader.arena.data() + used, buffer, length);
    buffer = reader.arena.data() + used;
  }
  packets.push_back({{buffer, length}, protocol_of(buffer), verified});
  used += length;
  return true;
}

void FdPacketFlow::setClosedHandler(std::function<void()> ended) {
  std::unique_lock lock(mutex_);
  if (!closed_) {
    closed_handler_ = std::move(ended);
    return;
  }
  lock.unlock();
  if (ended) ended();
}

void FdPacketFlow::mark_closed() {
  std::function<void()> ended;
  {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return;
    ended = std::move(closed_handler_);
  }
  if (ended) ended();
}

FdPacketFlow::ReadCompletion FdPacketFlow::take_completion(Reader& reader) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      reader.waiting = false;
      if (pending_ || stopping_) {
        ReadCompletion completion = std::move(pending_);
        pending_ = nullptr;
        return completion;
      }
      reader.waiting = true;  // readPackets wakes it
    }
    pollfd armed{reader.wake_fd, POLLIN, 0};
    if (::poll(&armed, 1, -1) < 0 && errno != EINTR) return nullptr;
    drain(reader.wake_fd);
  }
}

std::shared_ptr<ReadBufferLender> FdPacketFlow::current_lender() {
  std::lock_guard lock(mutex_);
  return lender_;
}

void FdPacketFlow::read_batch(Reader& reader, std::vector<ReadPacket>& packets) {
  packets.clear();
  reader.cut.clear();
  // Reads until the device is empty, the batch full, or its memory too
  // short for one more packet of the largest size.
  std::size_t used = 0;
  std::size_t lent = 0;
  while (packets.size() < kReadBatch && reader.arena.size() - used >= kReadBuffer && lent < kMaxLentPerBatch) {
    const std::size_t before = packets.size();
    if (!read_one(reader, used, packets)) break;
    if (packets.size() > before && packets.back().lent) ++lent;  // a lent packet comes alone
  }
}

void FdPacketFlow::run(Reader& reader) {
  current_reader = &reader;
  while (!stopping_) {
    // The queue is read whether or not a read is armed: the batch then
    // waits for the read in take_completion, and the kernel holds the rest.
    // Once the caller reads, only a stop wakes this thread. A closed
    // descriptor is left out too: poll reports its hang-up however little
    // is asked of it, and the reader would spin on it.
    const bool mine = !caller_reads_;
    pollfd fds[2] = {{reader.wake_fd, POLLIN, 0}, {mine && !closed_ ? reader.fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) drain(reader.wake_fd);
    if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::lock_guard reading(reader.reading);
    if (caller_reads_) continue;
    use_lender(reader, current_lender());
    auto& packets = reader.packets;
    read_batch(reader, packets);
    if (packets.empty()) continue;
    if (ReadCompletion completion = take_completion(reader)) {
      completion(packets);
    } else {
      for (const auto& p : packets) {
        if (p.lent) reader.lender->giveBack(p.lent);
      }
    }
  }
  std::lock_guard reading(reader.reading);
  use_lender(reader, nullptr);  // the buffer lent for the next read goes back
}

std::vector<int> FdPacketFlow::readDescriptors() const {
  std::vector<int> fds;
  for (const auto& reader : readers_) fds.push_back(reader->fd);
  return fds;
}

void FdPacketFlow::useCallerReads() {
  caller_reads_ = true;
  // A reader asleep on its queue would still wake for its next packet.
  for (auto& reader : readers_) wake(reader->wake_fd);
}

std::size_t FdPacketFlow::readPacketsNow() {
  // Only the queues with something to read are read: one look at all of
  // them costs a system call, where a read of each that finds it empty
  // costs one per queue (a single stream's packets come on one queue, and
  // the stack pulls after every batch, so most reads found nothing). A
  // queue that hung up or failed is read too: its read reports it.
  pollfd ready[skarn::proxy::tun::TunWriter::kMaxQueues];
  const std::size_t looked = std::min(readers_.size(), std::size(ready));
  for (std::size_t i = 0; i < looked; ++i) ready[i] = {readers_[i]->fd, POLLIN, 0};
  int found;
  do {
    found = ::poll(ready, nfds_t(looked), 0);
  } while (found < 0 && errno == EINTR);
  if (found == 0) return 0;
  std::size_t handed = 0;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    Reader& reader = *readers_[i];
    if (found > 0 && i < looked && !(ready[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    // A queue whose reader hands a batch over right now keeps it: that
    // batch goes first, this queue is read at the next call.
    std::unique_lock reading(reader.reading, std::try_to_lock);
    if (!reading || closed_) continue;
    ReadCompletion completion;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !pending_) return handed;
      completion = std::move(pending_);
      pending_ = nullptr;
    }
    use_lender(reader, current_lender());
    auto& packets = reader.packets;
    read_batch(reader, packets);
    if (packets.empty()) {
      // Nothing here: the read stays armed, unless one armed meanwhile.
      std::lock_guard lock(mutex_);
      if (!pending_) pending_ = std::move(completion);
      continue;
    }
    completion(packets);
    handed += packets.size();
  }
  return handed;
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

std::size_t FdPacketFlow::largestOffloadedPacket() const {
  return vnet_header_ ? skarn::proxy::tun::offloaded_output_limit() : kMaxOffloadedPacket;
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
      if (!write_or_refuse(queue_of(p), parts, 2, i == 0)) return false;
    }
    ++i;
  }
  return true;
}

int FdPacketFlow::queue_of(std::span<const std::uint8_t> packet) const {
  return writer_ ? writer_->descriptor_of(packet) : fd_;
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
    const int queue = queue_of(packets[run.first]);
    if (!write_or_refuse(queue, parts.data(), int(parts.size()), first_of_batch && r == 0)) return false;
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

std::size_t default_tun_queues() { return skarn::proxy::tun::TunWriter::default_lanes(); }

kit::Result<TunDevice> open_tun_device(const std::string& name, std::size_t queues) {
  queues = std::clamp<std::size_t>(queues, 1, skarn::proxy::tun::TunWriter::kMaxQueues);
  auto opened = skarn::proxy::tun::open_tun_queues(name, queues, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
  if (opened.fds.empty()) {
    return opened.failed_at_open
               ? tun_error(TunStep::openDevice, opened.error, "/dev/net/tun cannot be opened: ", "open(/dev/net/tun)",
                           name)
               : tun_error(TunStep::createInterface, opened.error, "The TUN device cannot be created: ",
                           "ioctl(TUNSETIFF)", name);
  }
  if (opened.single_queue) {
    // A kernel without multi-queue devices: one queue serves every flow.
    static std::once_flag logged;
    std::call_once(logged, [&] {
      kit::AppLog::logger(kit::LogCategory::tunnelRuntime)
          .info("stage=tunDevice multiQueue unavailable device=" + name + " queues=1");
    });
  }
  TunDevice d;
  d.fds = std::move(opened.fds);
  d.name = std::move(opened.name);
  // Without it the kernel hands over and takes only MTU-sized packets, one
  // system call each; the header stays and then always says "none".
  d.offload = ::ioctl(d.fds[0], TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  d.index = ::if_nametoindex(d.name.c_str());
  return d;
}

}  // namespace corvane::tunnel
