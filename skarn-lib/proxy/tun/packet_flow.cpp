#include "skarn-lib/proxy/tun/packet_flow.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "skarn-lib/proxy/tun/vnet_header.h"

namespace skarn::proxy::tun::packet_flow {

namespace {

struct CallbackSlot {
  std::mutex mutex;
  HostCallback callback = nullptr;
  OffloadHostCallback offload_callback = nullptr;  // set instead of `callback` by an offload install
  PartsHostCallback parts_callback = nullptr;      // beside `offload_callback`, by a parts install
  void* context = nullptr;
  // The host's reads on the engine's thread, where it offers them.
  PullCallback pull = nullptr;
  void* pull_context = nullptr;
  int pull_set = -1;  // until a runner takes it
  std::uint64_t pull_generation = 0;  // the install it was set for
};

// The slot's pull goes, with its set where no runner took it; its lock is held.
void clear_pull_locked(CallbackSlot& slot) {
  slot.pull = nullptr;
  slot.pull_context = nullptr;
  if (slot.pull_set >= 0) ::close(slot.pull_set);
  slot.pull_set = -1;
}

struct BridgeSlot {
  std::mutex mutex;
  std::shared_ptr<PacketQueue> sender;    // present from install to uninstall
  std::shared_ptr<PacketQueue> receiver;  // present until a runner takes it
  std::uint64_t generation = 0;           // of the installed queue; 0: none
  std::uint64_t last_generation = 0;
  bool offload = false;                   // the installed host takes offloaded output
  bool parts = false;                     // and its TCP packets in parts
  std::size_t largest = 0;                // the longest offloaded packet it takes
};

// Large buffers the engine is done with, lent again to the host's reader.
struct SpareSlot {
  std::mutex mutex;
  std::vector<Packet> buffers;
};

CallbackSlot& callback_slot() {
  static CallbackSlot slot;
  return slot;
}
BridgeSlot& bridge_slot() {
  static BridgeSlot slot;
  return slot;
}
std::atomic<std::uint64_t> lent_anew{0};

SpareSlot& spare_slot() {
  static SpareSlot slot;
  return slot;
}
// 0: not ready; otherwise the generation whose runner set it.
std::atomic<std::uint64_t> ready_generation{0};

void output_sink(std::span<const std::uint8_t> packet) { deliver_output_packet(packet); }
void offload_sink(std::span<const std::uint8_t> packet, std::uint32_t segment_size) {
  deliver_offloaded_packet(packet, segment_size);
}

// Both installs: the callback slot, then a new generation and queue.
void install_generation(HostCallback callback, OffloadHostCallback offload_callback, PartsHostCallback parts,
                        void* context, std::size_t largest = kMaxOffloadedPacket) {
  {
    auto& slot = callback_slot();
    std::lock_guard lock(slot.mutex);
    slot.callback = callback;
    slot.offload_callback = offload_callback;
    slot.parts_callback = parts;
    slot.context = context;
    clear_pull_locked(slot);
  }
  ready_generation.store(0, std::memory_order_release);
  auto queue = std::make_shared<PacketQueue>(kQueueCapacity);
  std::shared_ptr<PacketQueue> old;
  {
    auto& slot = bridge_slot();
    std::lock_guard lock(slot.mutex);
    old = std::move(slot.sender);
    slot.sender = queue;
    slot.receiver = queue;
    slot.generation = ++slot.last_generation;
    slot.offload = offload_callback != nullptr;
    slot.parts = parts != nullptr;
    slot.largest = std::clamp(largest, kMaxOffloadedPacket, kMaxLargeOffloadedPacket);
  }
  if (old) old->close();
}

}  // namespace

bool install(HostCallback callback, void* context) {
  if (!callback) return false;
  install_generation(callback, nullptr, nullptr, context);
  return true;
}

bool install_offload(OffloadHostCallback callback, void* context) {
  if (!callback) return false;
  install_generation(nullptr, callback, nullptr, context);
  return true;
}

bool install_offload_parts(OffloadHostCallback callback, PartsHostCallback parts, void* context,
                           std::size_t largest) {
  if (!callback || !parts) return false;
  install_generation(nullptr, callback, parts, context, largest);
  return true;
}

void uninstall() {
  ready_generation.store(0, std::memory_order_release);
  std::shared_ptr<PacketQueue> old;
  {
    auto& slot = bridge_slot();
    std::lock_guard lock(slot.mutex);
    old = std::move(slot.sender);
    slot.sender.reset();
    slot.receiver.reset();
    slot.generation = 0;
    slot.offload = false;
    slot.parts = false;
  }
  if (old) old->close();
  {
    // Nothing reads for the engine any more: the spare memory goes.
    std::vector<Packet> spares;
    auto& slot = spare_slot();
    std::lock_guard lock(slot.mutex);
    spares.swap(slot.buffers);
  }
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  slot.callback = nullptr;
  slot.offload_callback = nullptr;
  slot.parts_callback = nullptr;
  slot.context = nullptr;
  clear_pull_locked(slot);
}

namespace {

std::shared_ptr<PacketQueue> installed_sender() {
  auto& slot = bridge_slot();
  std::lock_guard lock(slot.mutex);
  return slot.sender;
}

bool admissible(const std::uint8_t* packet, std::size_t length, Checksum checksum) {
  if (!packet || length == 0 || length > kMaxPacket) return false;
  return checksum == Checksum::verified || tcp_checksum_ok({packet, length});
}

}  // namespace

bool input(const std::uint8_t* packet, std::size_t length, Checksum checksum) {
  if (!admissible(packet, length, checksum)) return false;
  auto sender = installed_sender();
  if (!sender) return false;
  return sender->try_push(Packet(packet, packet + length)) == PacketQueue::Push::Ok;
}

LentBuffer* lend(std::size_t capacity) {
  if (capacity == 0 || capacity > kMaxLentBuffer) return nullptr;
  auto buffer = std::make_unique<LentBuffer>();
  {
    auto& slot = spare_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.buffers.empty()) {
      buffer->bytes = std::move(slot.buffers.back());
      slot.buffers.pop_back();
    }
  }
  // Every buffer lent or kept holds the largest lend: a spare grows in
  // place, without a copy, and only its tail past what it last held is
  // cleared.
  if (buffer->bytes.capacity() < kMaxLentBuffer) {
    buffer->bytes.reserve(kMaxLentBuffer);
    lent_anew.fetch_add(1, std::memory_order_relaxed);
  }
  buffer->bytes.resize(capacity);
  return buffer.release();
}

bool input_lent(LentBuffer* buffer, std::size_t length, Checksum checksum) {
  if (!buffer) return false;
  std::unique_ptr<LentBuffer> owned(buffer);
  if (length > owned->bytes.size() || !admissible(owned->bytes.data(), length, checksum)) return false;
  auto sender = installed_sender();
  if (!sender) return false;
  owned->bytes.resize(length);
  return sender->try_push(std::move(owned->bytes)) == PacketQueue::Push::Ok;
}

std::size_t input_batch(std::span<const InputPacket> packets) {
  // The batch's packets, admitted and owned, before the one push; a host
  // reads at most a few dozen at a time, so the list is kept per thread.
  thread_local std::vector<Packet> admitted;
  admitted.clear();
  std::size_t i = 0;
  try {
    for (; i < packets.size(); ++i) {
      const auto& p = packets[i];
      if (p.lent) {
        std::unique_ptr<LentBuffer> owned(p.lent);
        if (p.length > owned->bytes.size() || !admissible(owned->bytes.data(), p.length, p.checksum)) {
          keep_spare(std::move(owned->bytes));
          continue;
        }
        owned->bytes.resize(p.length);
        admitted.push_back(std::move(owned->bytes));
      } else if (admissible(p.bytes, p.length, p.checksum)) {
        admitted.emplace_back(p.bytes, p.bytes + p.length);
      }
    }
  } catch (const std::bad_alloc&) {
    // No memory for a copy: the rest of the batch is dropped (the packet
    // that failed freed its own buffer), what was admitted still goes.
    for (std::size_t j = i + 1; j < packets.size(); ++j) delete packets[j].lent;
  }
  auto sender = installed_sender();
  const std::size_t queued = sender ? sender->try_push_all(admitted) : 0;
  // What the queue refused is dropped; a large buffer among it is lent again.
  for (std::size_t i = queued; i < admitted.size(); ++i) keep_spare(std::move(admitted[i]));
  admitted.clear();
  return queued;
}

void give_back(LentBuffer* buffer) {
  if (!buffer) return;
  std::unique_ptr<LentBuffer> owned(buffer);
  keep_spare(std::move(owned->bytes));
}

std::uint64_t buffers_lent_anew() { return lent_anew.load(std::memory_order_relaxed); }

std::size_t spare_room() {
  auto& slot = spare_slot();
  std::lock_guard lock(slot.mutex);
  return kMaxSpareBuffers - slot.buffers.size();
}

void keep_spare(Packet&& buffer) {
  if (buffer.capacity() < kMaxLentBuffer) return;  // freed as it goes
  auto& slot = spare_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.buffers.size() < kMaxSpareBuffers) slot.buffers.push_back(std::move(buffer));
}

bool set_pull(std::span<const int> descriptors, PullCallback pull, void* context) {
  if (!pull || descriptors.empty()) return false;
  // The set is made here, so that a descriptor the engine cannot wait on
  // is refused while the host can still read it itself.
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return false;
  for (int fd : descriptors) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (fd < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(set);
      return false;
    }
  }
  std::uint64_t generation;
  {
    auto& bridge = bridge_slot();
    std::lock_guard lock(bridge.mutex);
    generation = bridge.generation;
  }
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  if ((!slot.callback && !slot.offload_callback) || generation == 0) {
    ::close(set);
    return false;
  }
  clear_pull_locked(slot);
  slot.pull = pull;
  slot.pull_context = context;
  slot.pull_set = set;
  slot.pull_generation = generation;
  return true;
}

int take_pull_set(std::uint64_t generation) {
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  // A runner of an earlier install that is still ending never takes the
  // set of the host now installed.
  if (generation == 0 || slot.pull_generation != generation) return -1;
  return std::exchange(slot.pull_set, -1);
}

std::size_t pull_now() {
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  return slot.pull ? slot.pull(slot.pull_context) : 0;
}

bool ready() { return ready_generation.load(std::memory_order_acquire) != 0; }

void deliver_output_packet(std::span<const std::uint8_t> packet) {
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  std::uint32_t version = packet.empty() ? 0 : packet[0] >> 4;
  if (slot.callback) {
    slot.callback(packet.data(), packet.size(), version, slot.context);
  } else if (slot.offload_callback) {
    slot.offload_callback(packet.data(), packet.size(), version, 0, slot.context);
  }
}

void deliver_offloaded_packet(std::span<const std::uint8_t> packet, std::uint32_t segment_size) {
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.offload_callback) return;
  std::uint32_t version = packet.empty() ? 0 : packet[0] >> 4;
  slot.offload_callback(packet.data(), packet.size(), version, segment_size, slot.context);
}

bool deliver_offloaded_parts(std::span<const std::uint8_t> headers, std::span<const std::uint8_t> payload,
                             std::span<const std::uint8_t> tail, std::uint32_t segment_size) {
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.parts_callback || headers.empty()) return false;
  const PacketPart parts[3] = {{headers.data(), headers.size()}, {payload.data(), payload.size()},
                               {tail.data(), tail.size()}};
  slot.parts_callback(parts, tail.empty() ? 2 : 3, headers.size() + payload.size() + tail.size(),
                      std::uint32_t(headers[0] >> 4), segment_size, slot.context);
  return true;
}

Result<Taken> take() {
  auto& slot = bridge_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.sender || !slot.receiver) {
    return SkarnError::operation("packet-flow bridge is not installed or is already in use");
  }
  Taken taken{std::move(slot.receiver), output_sink, slot.generation, nullptr};
  if (slot.offload) {
    taken.offload_output = offload_sink;
    taken.offload_limit = slot.largest;
  }
  if (slot.parts) taken.offload_parts_output = deliver_offloaded_parts;
  slot.receiver.reset();
  return taken;
}

bool mark_ready(std::uint64_t generation) {
  auto& slot = bridge_slot();
  std::lock_guard lock(slot.mutex);
  if (generation == 0 || slot.generation != generation) return false;
  ready_generation.store(generation, std::memory_order_release);
  return true;
}

void clear_ready(std::uint64_t generation) {
  std::uint64_t expected = generation;
  ready_generation.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

}  // namespace skarn::proxy::tun::packet_flow
