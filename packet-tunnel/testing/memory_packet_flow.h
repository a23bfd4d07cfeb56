#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "packet-tunnel/packet_flow.h"

namespace corvane::tunnel::testing {

// The system's packet flow in memory: tests inject packets for the engine
// and read what the engine wrote; writes can be refused.
class MemoryPacketFlow final : public PacketFlow {
 public:
  void readPackets(ReadCompletion completion) override {
    std::vector<Packet> batch;
    {
      std::lock_guard lock(mutex_);
      if (inbound_.empty()) {
        pending_ = std::move(completion);
        return;
      }
      batch.assign(inbound_.begin(), inbound_.end());
      inbound_.clear();
    }
    deliver(std::move(completion), std::move(batch));
  }

  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override {
    return record(packets, protocols, nullptr);
  }
  // Only when told to (take_offloaded) does the bridge ask for them.
  bool takesOffloadedPackets() const override { return takes_offloaded_; }
  std::size_t largestOffloadedPacket() const override { return largest_offloaded_; }
  bool writeOffloadedPackets(const std::vector<Packet>& packets, const std::vector<int>& protocols,
                             const std::vector<std::uint16_t>& segments) override {
    return record(packets, protocols, &segments);
  }
  void take_offloaded(bool on) { takes_offloaded_ = on; }
  void take_largest(std::size_t largest) { largest_offloaded_ = largest; }
  // Reads whose checksums the system vouches for.
  void verify_reads(bool on) { verified_reads_ = on; }
  // Whether single packets may be written at once from the caller's
  // thread (as a device does); those count as batches of one.
  void write_now(bool on) { writes_now_ = on; }
  bool writePacketNow(std::span<const std::uint8_t> packet, int protocol, std::uint16_t segments) override {
    if (!writes_now_) return false;
    const std::vector<Packet> one{Packet(packet.begin(), packet.end())};
    const std::vector<std::uint16_t> segment{segments};
    return record(one, {protocol}, takes_offloaded_ ? &segment : nullptr);
  }
  // Joined, as writePacketNow takes it.
  bool writePacketPartsNow(std::span<const std::span<const std::uint8_t>> parts, std::size_t, int protocol,
                           std::uint16_t segments) override {
    Packet packet;
    for (const auto& run : parts) packet.insert(packet.end(), run.begin(), run.end());
    return writePacketNow(packet, protocol, segments);
  }
  // The segment size written beside each packet (offloaded writes only).
  std::vector<std::uint16_t> segments() const {
    std::lock_guard lock(mutex_);
    return segments_;
  }

  void inject(Packet packet) {
    ReadCompletion completion;
    {
      std::lock_guard lock(mutex_);
      if (!pending_) {
        inbound_.push_back(std::move(packet));
        return;
      }
      completion = std::move(pending_);
      pending_ = nullptr;
    }
    deliver(std::move(completion), {std::move(packet)});
  }

  void refuse_writes(bool refuse) {
    std::lock_guard lock(mutex_);
    refusing_ = refuse;
  }
  bool read_armed() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(pending_);
  }
  // Waits (bounded) until `pred(written)` holds; returns whether it did.
  template <typename Pred>
  bool wait_written(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(written_); });
  }
  std::vector<Packet> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<int> protocols() const {
    std::lock_guard lock(mutex_);
    return protocols_;
  }
  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // Waits (bounded) until the flow has been asked to write `n` times.
  bool wait_write_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return write_calls_ >= n; });
  }
  std::size_t write_calls() const {
    std::lock_guard lock(mutex_);
    return write_calls_;
  }

 private:
  bool record(const std::vector<Packet>& packets, const std::vector<int>& protocols,
              const std::vector<std::uint16_t>* segments) {
    std::lock_guard lock(mutex_);
    ++write_calls_;
    changed_.notify_all();
    if (refusing_) return false;
    batches_.push_back(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      written_.push_back(packets[i]);
      protocols_.push_back(protocols[i]);
      if (segments) segments_.push_back((*segments)[i]);
    }
    changed_.notify_all();
    return true;
  }
  void deliver(ReadCompletion completion, std::vector<Packet> batch) {
    std::vector<ReadPacket> packets;
    for (const auto& p : batch) {
      packets.push_back({p, !p.empty() && (p[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4, verified_reads_.load()});
    }
    completion(packets);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Packet> inbound_;
  ReadCompletion pending_;
  bool refusing_ = false;
  std::vector<Packet> written_;
  std::vector<int> protocols_;
  std::vector<std::uint16_t> segments_;
  std::vector<std::size_t> batches_;
  std::atomic<bool> takes_offloaded_{false};
  std::atomic<std::size_t> largest_offloaded_{65535};
  std::atomic<bool> verified_reads_{false};
  std::atomic<bool> writes_now_{false};
  std::size_t write_calls_ = 0;
};

}  // namespace corvane::tunnel::testing
