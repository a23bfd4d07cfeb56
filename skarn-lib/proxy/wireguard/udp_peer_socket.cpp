/*
 * Moves UDP datagrams in bursts through recvmmsg and sendmmsg, and passes the one-at-a-time
 * operations on to plain_. Both kinds use the same socket, so cancel() on plain_ also concerns a
 * batch waiting on it. The batch calls try the system call first and wait for the socket only when
 * the kernel has nothing to give or no room.
 */
#include "skarn-lib/proxy/wireguard/udp_peer_socket.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace skarn::proxy::wireguard {
namespace {

// Messages per system call; a burst beyond it takes another call at once.
constexpr size_t kBatch = 64;

ErrorCode errno_code(int e) { return ErrorCode(e, asio::error::get_system_category()); }

}  // namespace

asio::awaitable<IoResult> UdpPeerSocket::recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) {
  co_return co_await plain_.recv_from(buffer, from);
}

asio::awaitable<IoResult> UdpPeerSocket::send_to(asio::const_buffer payload, const session::SocksAddr& to) {
  co_return co_await plain_.send_to(payload, to);
}

void UdpPeerSocket::cancel() { plain_.cancel(); }

asio::awaitable<IoResult> UdpPeerSocket::receive_batch(std::span<Slot> slots) {
  const size_t count = std::min(slots.size(), kBatch);
  mmsghdr headers[kBatch];
  iovec vectors[kBatch];
  for (;;) {
    for (size_t i = 0; i < count; ++i) {
      // The buffer's full size is offered, so callers keep `data` at its capacity for the next
      // call and read the length from `size`.
      vectors[i] = {slots[i].data.data(), slots[i].data.size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = slots[i].from.data();
      // The kernel replaces this with the real address length, so it has to be set again before
      // each call.
      headers[i].msg_hdr.msg_namelen = socklen_t(slots[i].from.capacity());
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(socket().native_handle(), headers, unsigned(count), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      size_t kept = 0;
      for (int i = 0; i < got; ++i) {
        if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // longer than any message we take
        if (size_t(i) != kept) {
          // Closes the gap left by a dropped datagram: if the second of three was too long, the
          // third moves to slot 1. Swapping instead of moving leaves slot 2 with a usable buffer.
          std::swap(slots[kept].data, slots[i].data);
          slots[kept].from = slots[i].from;
        }
        slots[kept].size = headers[i].msg_len;
        slots[kept].from.resize(headers[i].msg_hdr.msg_namelen);
        ++kept;
      }
      if (kept == 0) continue;
      co_return IoResult{{}, kept};
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{errno_code(errno), 0};
    auto [ec] = co_await socket().async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return IoResult{ec, 0};
  }
}

asio::awaitable<IoResult> UdpPeerSocket::send_batch(std::span<const std::span<const uint8_t>> messages,
                                                    const asio::ip::udp::endpoint& to) {
  mmsghdr headers[kBatch];
  iovec vectors[kBatch];
  size_t sent = 0;
  ErrorCode failed;
  while (sent < messages.size()) {
    const size_t count = std::min(messages.size() - sent, kBatch);
    for (size_t i = 0; i < count; ++i) {
      const auto& m = messages[sent + i];
      vectors[i] = {const_cast<uint8_t*>(m.data()), m.size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      headers[i].msg_hdr.msg_namelen = socklen_t(to.size());
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(socket().native_handle(), headers, unsigned(count), MSG_DONTWAIT);
    if (n > 0) {
      // The kernel may take fewer than offered. Of 100 messages the first call offers 64; if 20
      // go, the next starts at message 20.
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The message that failed is dropped; the ones after it still go.
      if (!failed) failed = errno_code(errno);
      ++sent;
      continue;
    }
    auto [ec] = co_await socket().async_wait(asio::ip::udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return IoResult{ec, sent};
  }
  co_return IoResult{failed, sent};
}

}  // namespace skarn::proxy::wireguard
