/*
 * Spreads packets over lanes by a hash of their flow and writes each either from the caller's
 * memory or through the lane's queue and thread. A lane's busy flag, guarded by its mutex, marks
 * the one party writing, so the mutex is free during the system call and nothing overtakes a
 * packet under way. Buffers circulate: write() fills one, run() writes it out and returns it to
 * the lane's spares.
 */
#include "skarn-lib/proxy/tun/tun_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace skarn::proxy::tun {

namespace {

// Bounds the lanes that share one descriptor; the constructor taking queues has its own limit,
// kMaxQueues.
constexpr std::size_t kMaxLanes = 4;

std::uint32_t mix(std::uint32_t hash, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// The flow of an IP packet from its first bytes: addresses, protocol and,
// for TCP and UDP, ports. Anything it cannot read hashes as what it read.
std::uint32_t flow_hash(std::span<const std::uint8_t> p) {
  std::uint32_t hash = 2166136261u;
  if (p.empty()) return hash;
  std::size_t ports = 0;
  std::uint8_t protocol = 0;
  // The low half of the first byte is the header length in 32-bit words: 0x45 gives 5 * 4 = 20,
  // where the ports begin.
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    protocol = p[9];
    hash = mix(hash, p.data() + 12, 8);
    ports = std::size_t(p[0] & 0x0f) * 4;
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    protocol = p[6];
    hash = mix(hash, p.data() + 8, 32);
    ports = 40;
  }
  hash = mix(hash, &protocol, 1);
  // An IPv4 header length below 20, or a header not read at all, leaves the ports out. So does an
  // IPv6 extension header, since its number is then the protocol.
  if ((protocol == 6 || protocol == 17) && ports >= 20 && p.size() >= ports + 4) hash = mix(hash, p.data() + ports, 4);
  return hash;
}

}  // namespace

std::size_t TunWriter::default_lanes() {
  // 8 cores give 2 lanes and 32 give 4. An unknown core count is reported as 0 and still gives 1.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, kMaxLanes);
}

TunWriter::TunWriter(int fd, std::size_t lanes) {
  lanes = std::clamp<std::size_t>(lanes, 1, kMaxLanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    add_lane(fd);
  }
}

TunWriter::TunWriter(std::span<const int> queues) {
  for (int fd : queues.first(std::min(queues.size(), kMaxQueues))) add_lane(fd);
}

void TunWriter::add_lane(int fd) {
  lanes_.push_back(std::make_unique<Lane>());
  lanes_.back()->fd = fd;
  const int flags = ::fcntl(fd, F_GETFL);
  // If the flags cannot be read, the descriptor is treated as blocking, so large packets go to the
  // thread.
  lanes_.back()->never_waits = flags >= 0 && (flags & O_NONBLOCK);
}

TunWriter::~TunWriter() { stop_lanes(); }

void TunWriter::stop_lanes() {
  for (auto& lane : lanes_) {
    {
      // Under the mutex, so the flag cannot slip in between the thread's check of its condition
      // and its sleep, which would lose the wake.
      std::lock_guard lock(lane->mutex);
      lane->stop = true;
    }
    lane->wake.notify_one();
  }
  // Joined only after every lane was told to stop, so they wind down together. A thread in the
  // middle of a batch finishes it first.
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

Result<void> TunWriter::start() {
  if (started_) return ok();
  try {
    for (auto& lane : lanes_) {
      Lane* l = lane.get();
      lane->thread = std::thread([this, l] { run(*l); });
    }
  } catch (const std::system_error& e) {
    stop_lanes();  // those started; the writer then writes every packet at once
    return SkarnError::io_errno(e.code().value(), "create tun writer");
  }
  started_ = true;
  return ok();
}

TunWriter::Lane& TunWriter::lane_of(std::span<const std::uint8_t> headers) const {
  return *lanes_[flow_hash(headers) % lanes_.size()];
}

int TunWriter::descriptor_of(std::span<const std::uint8_t> headers) const { return lane_of(headers).fd; }

int TunWriter::write_at_once(int fd, const VnetHeader& header, std::span<const std::span<const std::uint8_t>> parts) {
  // The virtio header takes the first slot, hence the one extra; the caller must have checked that
  // there are at most kMaxParts parts.
  iovec runs[kMaxParts + 1] = {{const_cast<VnetHeader*>(&header), sizeof(header)}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    runs[i + 1] = {const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
  }
  return write_out(fd, runs, int(parts.size() + 1));
}

int TunWriter::write_out(int fd, const iovec* parts, int count) {
  for (;;) {
    if (::writev(fd, parts, count) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Result<void> TunWriter::write(const VnetHeader& header, std::span<const std::span<const std::uint8_t>> parts,
                              std::size_t length) {
  if (parts.empty() || parts.size() > kMaxParts) return SkarnError::io_errno(EINVAL, "write to tun");
  Lane& lane = lane_of(parts[0]);
  if (!started_) {
    if (int err = write_at_once(lane.fd, header, parts)) return SkarnError::io_errno(err, "write to tun");
    return ok();
  }
  Copy copy;
  {
    std::unique_lock lock(lane.mutex);
    // Claiming busy under the lock keeps the lane's thread and other callers from writing until
    // this packet is out; they queue behind it.
    if ((length <= kHandOff || lane.never_waits) && lane.queue.empty() && !lane.busy) {
      lane.busy = true;
      lock.unlock();
      const int err = write_at_once(lane.fd, header, parts);
      lock.lock();
      lane.busy = false;
      const bool queued = !lane.queue.empty();
      lock.unlock();
      // Whoever queued during this write saw the lane busy and woke nobody, so the wake falls to
      // this caller.
      if (queued) lane.wake.notify_one();
      if (err) return SkarnError::io_errno(err, "write to tun");
      return ok();
    }
    // The count includes the batch the thread is writing now, as run() subtracts it only
    // afterwards.
    if (lane.bytes + sizeof(header) + length > kLaneBytes) {
      lock.unlock();
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return ok();
    }
    if (!lane.spares.empty()) {
      copy = std::move(lane.spares.back());
      lane.spares.pop_back();
    }
  }
  // The copy is made outside the lane's lock, so its thread keeps writing.
  copy.size = sizeof(header) + length;
  // A spare too small for the packet is replaced. A 9000-byte packet with its 10-byte header needs
  // 9010 bytes and gets 12288, three pages.
  if (copy.capacity < copy.size) {
    // Whole pages, so that the next packet of about the size fits too;
    // uninitialised: every byte used is written below.
    copy.capacity = (copy.size + 4095) & ~std::size_t(4095);
    copy.bytes.reset(new std::uint8_t[copy.capacity]);
  }
  std::uint8_t* at = copy.bytes.get();
  std::memcpy(at, &header, sizeof(header));
  at += sizeof(header);
  for (const auto& part : parts) {
    if (part.empty()) continue;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  bool wake;
  {
    std::lock_guard lock(lane.mutex);
    // Otherwise a wake is already due: from the caller that queued first, or from the busy writer,
    // which looks at the queue when it is done.
    wake = lane.queue.empty() && !lane.busy;
    lane.bytes += copy.capacity;
    lane.queue.push_back(std::move(copy));
  }
  if (wake) lane.wake.notify_one();
  return ok();
}

void TunWriter::run(Lane& lane) {
  pthread_setname_np(pthread_self(), "skarn-tun-write");
  std::deque<Copy> batch;
  std::unique_lock lock(lane.mutex);
  for (;;) {
    lane.wake.wait(lock, [&] { return lane.stop || (!lane.queue.empty() && !lane.busy); });
    if (lane.stop) return;
    // The batch was emptied at the end of the last round, so the swap takes the whole queue and
    // leaves an empty one for callers to fill.
    batch.swap(lane.queue);
    lane.busy = true;
    lock.unlock();
    std::size_t bytes = 0;
    std::uint64_t failed = 0;
    for (const Copy& packet : batch) {
      const iovec part{packet.bytes.get(), packet.size};
      // The caller returned long ago, so a failure can only be counted, and the rest of the batch
      // still goes out.
      if (write_out(lane.fd, &part, 1) != 0) ++failed;
      bytes += packet.capacity;
    }
    if (failed) dropped_.fetch_add(failed, std::memory_order_relaxed);
    lock.lock();
    lane.busy = false;
    lane.bytes -= bytes;
    while (!batch.empty()) {
      // Past kMaxSpares the buffer stays in the batch and is freed by the pop.
      if (lane.spares.size() < kMaxSpares) lane.spares.push_back(std::move(batch.back()));
      batch.pop_back();
    }
  }
}

}  // namespace skarn::proxy::tun
