#pragma once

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
    std::lock_guard lock(mutex_);
    ++write_calls_;
    if (refusing_) return false;
    batches_.push_back(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      written_.push_back(packets[i]);
      protocols_.push_back(protocols[i]);
    }
    changed_.notify_all();
    return true;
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
  std::size_t write_calls() const {
    std::lock_guard lock(mutex_);
    return write_calls_;
  }

 private:
  static void deliver(ReadCompletion completion, std::vector<Packet> batch) {
    std::vector<int> protocols;
    for (const auto& p : batch) protocols.push_back(!p.empty() && (p[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
    completion(std::move(batch), std::move(protocols));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Packet> inbound_;
  ReadCompletion pending_;
  bool refusing_ = false;
  std::vector<Packet> written_;
  std::vector<int> protocols_;
  std::vector<std::size_t> batches_;
  std::size_t write_calls_ = 0;
};

}  // namespace corvane::tunnel::testing
