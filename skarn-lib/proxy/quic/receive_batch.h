#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::quic {

// The datagrams one receive took in, each with its sender. A plain socket
// fills its slots with one recvmmsg; with UDP_GRO on, one slot may hold a
// train of datagrams the kernel coalesced, which is split back here, so a
// reader always sees the datagrams as they were sent.
class ReceiveBatch {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  static constexpr std::size_t kSlots = 8;
  // Any UDP payload fits, a coalesced train too.
  static constexpr std::size_t kSlotSize = 65536;

  ReceiveBatch() = default;
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  std::size_t size() const { return datagrams_.size(); }
  bool empty() const { return datagrams_.empty(); }
  std::span<const uint8_t> datagram(std::size_t i) const { return datagrams_[i].bytes; }
  const Endpoint& sender(std::size_t i) const { return senders_[datagrams_[i].slot]; }

  // For a socket that receives one datagram at a time: clear(), read into
  // slot(0) and sender_slot(0), then add(0, length).
  void clear() {
    datagrams_.clear();
    next_slot_ = 0;
  }
  boost::asio::mutable_buffer slot(std::size_t i) { return {slot_data(i), kSlotSize}; }
  Endpoint& sender_slot(std::size_t i) { return senders_[i]; }
  // `length` bytes of slot `i`, cut into datagrams of `segment` bytes (the
  // last may be shorter); segment 0: one datagram.
  void add(std::size_t i, std::size_t length, std::size_t segment = 0);
  // For a socket that rewrites what it receives (obfuscation): room for
  // one more datagram of `sender` (none when the slots are used up), to be
  // filled and then taken with add(slot, length).
  std::optional<std::size_t> take_slot(const Endpoint& sender);

  // Reads what a non-blocking socket has queued, up to kSlots datagrams
  // (or trains), dropping the previous batch; `gro`: the socket has UDP_GRO
  // on. Nothing queued is would_block.
  ErrorCode receive(int fd, bool gro);

 private:
  struct Datagram {
    std::span<const uint8_t> bytes;
    std::size_t slot;
  };
  uint8_t* slot_data(std::size_t i);

  // Allocated on first use and left uninitialised: only the bytes a
  // datagram fills are touched.
  std::unique_ptr<uint8_t[]> buffers_;
  Endpoint senders_[kSlots];
  std::vector<Datagram> datagrams_;
  std::size_t next_slot_ = 0;
};

}  // namespace skarn::proxy::quic
