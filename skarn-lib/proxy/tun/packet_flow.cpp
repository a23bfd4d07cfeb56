#include "skarn-lib/proxy/tun/packet_flow.h"

#include <atomic>
#include <mutex>

#include "skarn-lib/proxy/tun/vnet_header.h"

namespace skarn::proxy::tun::packet_flow {

namespace {

struct CallbackSlot {
  std::mutex mutex;
  HostCallback callback = nullptr;
  OffloadHostCallback offload_callback = nullptr;  // set instead of `callback` by an offload install
  PartsHostCallback parts_callback = nullptr;      // beside `offload_callback`, by a parts install
  void* context = nullptr;
};

struct BridgeSlot {
  std::mutex mutex;
  std::shared_ptr<PacketQueue> sender;    // present from install to uninstall
  std::shared_ptr<PacketQueue> receiver;  // present until a runner takes it
  std::uint64_t generation = 0;           // of the installed queue; 0: none
  std::uint64_t last_generation = 0;
  bool offload = false;                   // the installed host takes offloaded output
  bool parts = false;                     // and its TCP packets in parts
};

CallbackSlot& callback_slot() {
  static CallbackSlot slot;
  return slot;
}
BridgeSlot& bridge_slot() {
  static BridgeSlot slot;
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
                        void* context) {
  {
    auto& slot = callback_slot();
    std::lock_guard lock(slot.mutex);
    slot.callback = callback;
    slot.offload_callback = offload_callback;
    slot.parts_callback = parts;
    slot.context = context;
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

bool install_offload_parts(OffloadHostCallback callback, PartsHostCallback parts, void* context) {
  if (!callback || !parts) return false;
  install_generation(nullptr, callback, parts, context);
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
  auto& slot = callback_slot();
  std::lock_guard lock(slot.mutex);
  slot.callback = nullptr;
  slot.offload_callback = nullptr;
  slot.parts_callback = nullptr;
  slot.context = nullptr;
}

bool input(const std::uint8_t* packet, std::size_t length, Checksum checksum) {
  if (!packet || length == 0 || length > kMaxPacket) return false;
  if (checksum == Checksum::unchecked && !tcp_checksum_ok({packet, length})) return false;
  std::shared_ptr<PacketQueue> sender;
  {
    auto& slot = bridge_slot();
    std::lock_guard lock(slot.mutex);
    sender = slot.sender;
  }
  if (!sender) return false;
  return sender->try_push(Packet(packet, packet + length)) == PacketQueue::Push::Ok;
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
  if (slot.offload) taken.offload_output = offload_sink;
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
