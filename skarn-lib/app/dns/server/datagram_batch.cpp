/*
 * Moves UDP datagrams through a fixed set of slots. The caller runs a cycle: receive fills the
 * slots, the caller reads each one and queues replies by slot number, and send writes them out. A
 * reply takes its destination from the slot's stored sender, so replies have to be sent before the
 * next receive, which discards them and overwrites the senders.
 */
#include "skarn-lib/app/dns/server/datagram_batch.h"

#include <boost/asio/error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace skarn::dns::server {

namespace {

// Must be called right after the failed system call, before anything else can change errno.
boost::system::error_code last_socket_error() {
  return {errno, boost::asio::error::get_system_category()};
}

// The message header of one datagram: `length` bytes at `data`, to or
// from `peer`.
msghdr datagram_header(DatagramBatch::Endpoint& peer, socklen_t peer_length, iovec& data) {
  msghdr header{};
  header.msg_name = peer.data();
  header.msg_namelen = peer_length;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  return header;
}

}  // namespace

// 32 slots of 65535 bytes make 2,097,120 bytes in one block; slot 2 starts at byte 131,070.
DatagramBatch::DatagramBatch() : buffers_(new std::uint8_t[kSlots * kSlotSize]) {
#ifdef __linux__
  for (std::size_t i = 0; i < kSlots; ++i) {
    receive_data_[i] = {slot_data(i), kSlotSize};
    receive_headers_[i].msg_hdr =
        datagram_header(senders_[i], static_cast<socklen_t>(senders_[i].capacity()), receive_data_[i]);
  }
#endif
}

std::size_t DatagramBatch::receive(int fd, boost::system::error_code& error) {
  replies_.clear();
  sent_ = 0;
  error.clear();
#ifdef __linux__
  // The system shortens the sender lengths of the slots it fills.
  for (std::size_t i = 0; i < kSlots; ++i) {
    receive_headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
  }
  const int got = ::recvmmsg(fd, receive_headers_.data(), kSlots, MSG_DONTWAIT, nullptr);
  if (got < 0) {
    error = last_socket_error();
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    lengths_[i] = receive_headers_[i].msg_len;
    // The endpoint takes the length the system wrote, which send later passes on as the
    // destination's length.
    senders_[i].resize(receive_headers_[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(got);
#else
  // Without recvmmsg a batch is a single datagram, in slot 0.
  iovec data{slot_data(0), kSlotSize};
  msghdr header = datagram_header(senders_[0], static_cast<socklen_t>(senders_[0].capacity()), data);
  const ssize_t got = ::recvmsg(fd, &header, MSG_DONTWAIT);
  if (got < 0) {
    error = last_socket_error();
    return 0;
  }
  lengths_[0] = static_cast<std::size_t>(got);
  senders_[0].resize(header.msg_namelen);
  return 1;
#endif
}

DatagramBatch::Sent DatagramBatch::send(int fd) {
  Sent outcome;
  while (sent_ < replies_.size()) {
#ifdef __linux__
    std::array<iovec, kSlots> data;
    std::array<mmsghdr, kSlots> headers;  // only the first `count` are handed over
    // With 40 replies queued, the first round offers 32; if all go, sent_ is 32 and the next round
    // offers 8.
    const std::size_t count = std::min(replies_.size() - sent_, kSlots);
    for (std::size_t i = 0; i < count; ++i) {
      auto& reply = replies_[sent_ + i];
      data[i] = {reply.bytes.data(), reply.bytes.size()};
      headers[i].msg_len = 0;
      headers[i].msg_hdr =
          datagram_header(senders_[reply.slot], static_cast<socklen_t>(senders_[reply.slot].size()), data[i]);
    }
    const int done = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
#else
    auto& reply = replies_[sent_];
    iovec data{reply.bytes.data(), reply.bytes.size()};
    msghdr header = datagram_header(senders_[reply.slot], static_cast<socklen_t>(senders_[reply.slot].size()), data);
    const int done = ::sendmsg(fd, &header, MSG_DONTWAIT) < 0 ? -1 : 1;
#endif
    if (done >= 0) {
      // The system may take fewer than offered; the loop goes on from the first one it left.
      sent_ += static_cast<std::size_t>(done);
      continue;
    }
    const auto error = last_socket_error();
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      // sent_ stays at the refused reply, so the next call resumes there.
      outcome.all = false;
      return outcome;
    }
    if (error == boost::asio::error::interrupted) continue;
    // This one reply cannot go (an unreachable sender ...): the rest still can.
    outcome.dropped = error;
    // sendmmsg reports an error only when its first message fails, so the reply at sent_ is the
    // one to skip.
    ++sent_;
  }
  return outcome;
}

}  // namespace skarn::dns::server
