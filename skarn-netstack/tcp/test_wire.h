#pragma once

#include <deque>
#include <functional>
#include <random>

#include "skarn-netstack/tcp/device.h"

namespace skarn::netstack::tcp::testing {

// An in-memory device for tests: `inbox` is what the interface receives,
// `outbox` what it transmitted.
class QueueDevice : public Device {
 public:
  size_t mtu() const override { return mtu_value; }
  bool receive(Packet& out) override {
    if (inbox.empty()) return false;
    out = std::move(inbox.front());
    inbox.pop_front();
    return true;
  }
  bool can_transmit() override { return outbox.size() < tx_capacity; }
  Packet buffer(size_t len) override { return Packet(len); }
  void transmit(Packet&& p) override { outbox.push_back(std::move(p)); }
  // With `takes_parts`, a packet given in parts lands in the outbox whole.
  bool transmit_now(std::span<const uint8_t> headers, std::span<const uint8_t> payload,
                    std::span<const uint8_t> tail) override {
    if (!takes_parts) return false;
    Packet p(headers.begin(), headers.end());
    p.insert(p.end(), payload.begin(), payload.end());
    p.insert(p.end(), tail.begin(), tail.end());
    outbox.push_back(std::move(p));
    ++taken_in_parts;
    return true;
  }
  void release(Packet&&) override {}

  std::deque<Packet> inbox;
  std::deque<Packet> outbox;
  size_t tx_capacity = 1u << 20;
  size_t mtu_value = 1500;
  bool takes_parts = false;
  size_t taken_in_parts = 0;
};

// Moves packets between two devices with optional loss and reordering.
struct Wire {
  double loss = 0;
  double reorder = 0;
  std::mt19937 rng{42};
  uint64_t dropped = 0;
  uint64_t carried = 0;
  // Per-packet decisions by the index of the packet on this wire: drop it,
  // or hold it back for a number of carries.
  std::function<bool(uint64_t index, const Packet&)> drop_if;
  std::function<int(uint64_t index, const Packet&)> hold_for;
  std::deque<std::pair<int, Packet>> held;

  void carry(QueueDevice& from, QueueDevice& to) {
    std::uniform_real_distribution<double> u(0, 1);
    std::deque<Packet> moved;
    for (auto it = held.begin(); it != held.end();) {
      if (--it->first <= 0) {
        moved.push_back(std::move(it->second));
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    while (!from.outbox.empty()) {
      Packet p = std::move(from.outbox.front());
      from.outbox.pop_front();
      uint64_t index = carried++;
      if (u(rng) < loss || (drop_if && drop_if(index, p))) {
        ++dropped;
        continue;
      }
      if (int h = hold_for ? hold_for(index, p) : 0; h > 0) {
        held.emplace_back(h, std::move(p));
        continue;
      }
      if (!moved.empty() && u(rng) < reorder) {
        moved.insert(moved.end() - 1, std::move(p));  // swap with the previous one
      } else {
        moved.push_back(std::move(p));
      }
    }
    for (auto& p : moved) to.inbox.push_back(std::move(p));
  }
};

}  // namespace skarn::netstack::tcp::testing
