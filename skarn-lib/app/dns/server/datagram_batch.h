#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#ifdef __linux__
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace skarn::dns::server {

// Datagrams read from a non-blocking UDP socket and replies written back to
// their senders, many per system call where the system offers that
// (recvmmsg and sendmmsg), one per call elsewhere. Nothing here waits: the
// caller waits for the socket's readiness when told it would block.
class DatagramBatch {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  static constexpr std::size_t kSlots = 32;

  DatagramBatch();
  // The system is handed pointers into the batch: it stays where it is.
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Reads what is queued, up to kSlots datagrams, dropping the replies of
  // the previous batch. Nothing queued is `would_block` in `error`.
  std::size_t receive(int fd, boost::system::error_code& error);
  std::span<const std::uint8_t> datagram(std::size_t slot) const { return {slot_data(slot), lengths_[slot]}; }
  const Endpoint& sender(std::size_t slot) const { return senders_[slot]; }

  // Queues `bytes` for the sender of `slot`.
  void reply(std::size_t slot, std::vector<std::uint8_t> bytes) { replies_.push_back({slot, std::move(bytes)}); }

  struct Sent {
    bool all = true;                    // false: the socket's buffer is full, the rest stays queued
    boost::system::error_code dropped;  // the last error of a reply the system refused (and was dropped)
  };
  // Sends the queued replies in order, as far as the socket takes them.
  // When not all went out, wait until the socket is writable and call again.
  Sent send(int fd);

 private:
  static constexpr std::size_t kSlotSize = 65535;  // any UDP payload fits
  struct Reply {
    std::size_t slot;
    std::vector<std::uint8_t> bytes;
  };
  std::uint8_t* slot_data(std::size_t slot) const { return buffers_.get() + slot * kSlotSize; }

  // Left uninitialised: only the bytes a datagram fills are touched.
  std::unique_ptr<std::uint8_t[]> buffers_;
  std::array<std::size_t, kSlots> lengths_{};
  std::array<Endpoint, kSlots> senders_;
  std::vector<Reply> replies_;
  std::size_t sent_ = 0;  // replies already out
#ifdef __linux__
  // What recvmmsg reads into, set up once: a read then only resets the
  // sender lengths instead of building every slot's header again.
  std::array<iovec, kSlots> receive_data_;
  std::array<mmsghdr, kSlots> receive_headers_{};
#endif
};

}  // namespace skarn::dns::server
