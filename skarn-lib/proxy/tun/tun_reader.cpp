#include "skarn-lib/proxy/tun/tun_reader.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "skarn-lib/proxy/tun/vnet_header.h"
#include "skarn-netstack/packet/packet_buffer.h"

namespace skarn::proxy::tun {

namespace {

// Reads between two looks at the stop signal.
constexpr std::size_t kReadsPerWake = 256;
// What the thread reads before it hands the packets to the stack in one
// push, which wakes the stack once for all of them: a few offloaded
// segments or a few dozen small packets, so the stack waits little.
constexpr std::size_t kBatchPackets = 32;
constexpr std::size_t kBatchBytes = 4 * TunReader::kMaxRead;

}  // namespace

TunReader::TunReader(int fd, bool vnet_header) : TunReader(std::vector<int>{fd}, vnet_header) {}

TunReader::TunReader(std::vector<int> queues, bool vnet_header)
    : fds_(std::move(queues)),
      vnet_header_(vnet_header),
      queue_(std::make_shared<PacketQueue>(kQueueCapacity, kQueueBytes)) {}

TunReader::~TunReader() {
  stop_threads();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  queue_->close();
}

void TunReader::stop_threads() {
  if (threads_.empty()) return;
  const std::uint64_t one = 1;
  // Nobody reads the eventfd: it stays readable and wakes every thread.
  (void)!::write(stop_fd_, &one, sizeof(one));
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

Result<void> TunReader::start() {
  if (!threads_.empty()) return ok();
  if (stop_fd_ < 0) stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return SkarnError::io_errno(errno, "create tun reader");
  try {
    for (int fd : fds_) threads_.emplace_back([this, fd] { run(fd); });
  } catch (const std::system_error& e) {
    stop_threads();
    return SkarnError::io_errno(e.code().value(), "create tun reader");
  }
  return ok();
}

std::optional<SkarnError> TunReader::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::size_t TunReader::spare_room() const {
  std::lock_guard lock(mutex_);
  return kMaxSpares - spares_.size();
}

void TunReader::keep_spare(Packet buffer) {
  if (buffer.capacity() < kMaxRead) return;
  std::lock_guard lock(mutex_);
  if (spares_.size() < kMaxSpares) spares_.push_back(std::move(buffer));
}

Packet TunReader::take_buffer() {
  Packet buffer;
  {
    std::lock_guard lock(mutex_);
    if (!spares_.empty()) {
      buffer = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  // Only the part past what the buffer last held is cleared.
  buffer.resize(kMaxRead);
  return buffer;
}

TunReader::Read TunReader::read_one(int fd, Packet& buffer, std::vector<Packet>& batch, std::size_t& batch_bytes) {
  VnetHeader header{};
  iovec parts[2] = {{&header, sizeof(header)}, {buffer.data(), buffer.size()}};
  const ssize_t n = vnet_header_ ? ::readv(fd, parts, 2) : ::read(fd, buffer.data(), buffer.size());
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR) return Read::Empty;
    std::lock_guard lock(mutex_);
    failure_ = SkarnError::io_errno(err, "read from tun");
    return Read::Ended;
  }
  if (n == 0) return Read::Ended;
  std::size_t len = std::size_t(n);
  if (vnet_header_) {
    if (len < sizeof(header)) return Read::Packet;  // nothing to pass on; read on
    len -= sizeof(header);
    // A partial checksum is this machine's own packet (the kernel left the
    // sum to the device) and one marked valid was checked by the kernel:
    // neither is summed again. The stack does not check what this device
    // hands over, so the others are checked here.
    if (!(header.flags & (kNeedsChecksum | kDataValid)) && !tcp_checksum_ok({buffer.data(), len})) {
      return Read::Packet;
    }
  }
  Packet packet;
  if (len >= netstack::PacketPool::kLargeCapacity) {
    // An offloaded segment goes on in the buffer it was read into; the
    // next read takes a spare.
    buffer.resize(len);
    packet = std::move(buffer);
    buffer = take_buffer();
  } else {
    // A right-sized copy of a small packet: the read buffer stays.
    packet.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(len));
  }
  batch.push_back(std::move(packet));
  batch_bytes += batch.back().capacity();
  if (batch.size() < kBatchPackets && batch_bytes < kBatchBytes) return Read::Packet;
  return hand_over(batch, batch_bytes) ? Read::Packet : Read::Ended;
}

bool TunReader::hand_over(std::vector<Packet>& batch, std::size_t& batch_bytes) {
  if (batch.empty()) return true;
  const std::size_t queued = queue_->try_push_all(batch);
  // A full queue drops the rest, as a full device queue would; a large
  // buffer among them takes a later read.
  for (std::size_t i = queued; i < batch.size(); ++i) keep_spare(std::move(batch[i]));
  const bool open = queued > 0 || !queue_->closed();
  batch.clear();
  batch_bytes = 0;
  return open;
}

void TunReader::run(int fd) {
  ::pthread_setname_np(::pthread_self(), "skarn-tun-read");
  Packet buffer = take_buffer();
  std::vector<Packet> batch;
  batch.reserve(kBatchPackets);
  std::size_t batch_bytes = 0;
  bool ended = false;
  while (!ended) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      failure_ = SkarnError::io_errno(errno, "wait on tun");
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      std::lock_guard lock(mutex_);
      failure_ = SkarnError::io_errno(EIO, "wait on tun");
      break;
    }
    Read read = Read::Packet;
    for (std::size_t i = 0; i < kReadsPerWake && read == Read::Packet; ++i) {
      read = read_one(fd, buffer, batch, batch_bytes);
    }
    // What was read goes on before the thread sleeps or ends.
    if (!hand_over(batch, batch_bytes)) read = Read::Ended;
    ended = read == Read::Ended;
  }
  queue_->close();
}

}  // namespace skarn::proxy::tun
