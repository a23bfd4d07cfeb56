/*
 * Reads UDP datagrams from a socket without blocking into fixed-size slots of one buffer,
 * recording a sender per slot. On Linux one call can fill many slots, and a slot may hold a train
 * of datagrams that is split by segment size; elsewhere a call reads one datagram. The resulting
 * entries point into the slots rather than copying, so they stay meaningful only until the slots
 * are filled again.
 */
#include "skarn-lib/proxy/quic/receive_batch.h"

#include <boost/asio/error.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace skarn::proxy::quic {

// The buffer is allocated on first use and left uninitialised; later calls reuse it.
uint8_t* ReceiveBatch::slot_data(std::size_t i) {
  if (!buffers_) buffers_.reset(new uint8_t[kSlots * kSlotSize]);
  return buffers_.get() + i * kSlotSize;
}

void ReceiveBatch::add(std::size_t i, std::size_t length, std::size_t segment) {
  const uint8_t* data = slot_data(i);
  if (segment == 0 || segment >= length) {
    datagrams_.push_back({{data, length}, i});
    return;
  }
  // With length 3000 and segment 1200 this yields pieces of 1200, 1200 and 600 bytes, all tied to
  // slot i and so to one sender.
  for (std::size_t at = 0; at < length; at += segment)
    datagrams_.push_back({{data + at, std::min(segment, length - at)}, i});
}

// Hands out slots in ascending order, and nullopt once all kSlots are taken.
std::optional<std::size_t> ReceiveBatch::take_slot(const Endpoint& sender) {
  if (next_slot_ >= kSlots) return std::nullopt;
  senders_[next_slot_] = sender;
  return next_slot_++;
}

ErrorCode ReceiveBatch::receive(int fd, bool gro) {
  clear();
#ifdef __linux__
  // Room for the one control message asked for: the segment size of a train.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) std::array<std::array<uint8_t, kControl>, kSlots> control;
  std::array<iovec, kSlots> data;
  // Zeroed so that without gro the control pointer and length stay null and 0.
  std::array<mmsghdr, kSlots> headers{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    data[i] = {slot_data(i), kSlotSize};
    auto& h = headers[i].msg_hdr;
    h.msg_name = senders_[i].data();
    // In: the room for an address. The kernel overwrites it with the actual length, which the
    // resize below relies on.
    h.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
    h.msg_iov = &data[i];
    h.msg_iovlen = 1;
    if (gro) {
      h.msg_control = control[i].data();
      h.msg_controllen = kControl;
    }
  }
  int got;
  do {
    got = ::recvmmsg(fd, headers.data(), kSlots, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ErrorCode ec(errno, boost::asio::error::get_system_category());
    // Both names for "nothing to read" become would_block, so callers need test only one.
    if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
    return ec;
  }
  for (int i = 0; i < got; ++i) {
    auto& h = headers[i].msg_hdr;
    // A datagram cut short is of no use to QUIC: it would only fail to decrypt.
    if (h.msg_flags & MSG_TRUNC) continue;
    senders_[i].resize(h.msg_namelen);
    std::size_t segment = 0;
    if (gro) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          // Copied out because control data need not be aligned for an int.
          std::memcpy(&size, CMSG_DATA(c), sizeof(size));
          if (size > 0) segment = std::size_t(size);
        }
      }
    }
    add(std::size_t(i), headers[i].msg_len, segment);
  }
  return {};
#else
  (void)gro;
  iovec data{slot_data(0), kSlotSize};
  msghdr h{};
  h.msg_name = senders_[0].data();
  h.msg_namelen = static_cast<socklen_t>(senders_[0].capacity());
  h.msg_iov = &data;
  h.msg_iovlen = 1;
  const ssize_t got = ::recvmsg(fd, &h, MSG_DONTWAIT);
  if (got < 0) {
    ErrorCode ec(errno, boost::asio::error::get_system_category());
    if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
    return ec;
  }
  senders_[0].resize(h.msg_namelen);
  add(0, std::size_t(got));
  return {};
#endif
}

}  // namespace skarn::proxy::quic
