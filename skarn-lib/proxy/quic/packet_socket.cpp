#include "skarn-lib/proxy/quic/packet_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace skarn::proxy::quic {

namespace {

// What the kernel takes in one segmented send (UDP_MAX_SEGMENTS of older
// kernels, and one IP datagram's length).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

ErrorCode last_error() {
  ErrorCode ec(errno, asio::error::get_system_category());
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec;
}

std::size_t segments_in(std::span<const uint8_t> run, std::size_t segment) {
  if (run.empty()) return 0;
  return segment == 0 ? 1 : (run.size() + segment - 1) / segment;
}

#ifdef UDP_SEGMENT
// The whole run in one sendmsg; the kernel cuts it into `segment`-byte
// datagrams.
ErrorCode send_segmented(int fd, std::span<const uint8_t> run, std::size_t segment, const Udp::endpoint& to) {
  iovec data{const_cast<uint8_t*>(run.data()), run.size()};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to.data());
  h.msg_namelen = static_cast<socklen_t>(to.size());
  h.msg_iov = &data;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  ssize_t n;
  do {
    n = ::sendmsg(fd, &h, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? last_error() : ErrorCode{};
}

// The errors of a kernel that will not segment for this socket or route,
// rather than of the datagrams themselves.
bool segmenting_refused(const ErrorCode& ec) {
  return ec == std::errc::io_error || ec == std::errc::invalid_argument ||
         ec == std::errc::no_protocol_option || ec == std::errc::operation_not_supported;
}
#endif

}  // namespace

ErrorCode PacketSocket::try_send_run(std::span<const uint8_t> run, std::size_t segment, const Udp::endpoint& to,
                                     std::size_t& sent) {
  sent = 0;
  const std::size_t step = segment == 0 ? run.size() : segment;
  for (std::size_t at = 0; at < run.size(); at += step) {
    if (auto ec = try_send(run.subspan(at, std::min(step, run.size() - at)), to)) return ec;
    ++sent;
  }
  return {};
}

asio::awaitable<ErrorCode> PacketSocket::receive_batch(ReceiveBatch& batch) {
  batch.clear();
  auto r = co_await receive(batch.slot(0), batch.sender_slot(0));
  if (!r.ec) batch.add(0, r.n);
  co_return r.ec;
}

UdpPacketSocket::UdpPacketSocket(Udp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ignored;
  socket_.non_blocking(true, ignored);
#ifdef UDP_SEGMENT
  // A kernel that knows the option answers for it; whether it segments on
  // the route a send takes shows at the first run.
  int size = 0;
  socklen_t length = sizeof(size);
  gso_ = ::getsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
#endif
}

Result<std::shared_ptr<UdpPacketSocket>> UdpPacketSocket::bind(
    const asio::any_io_executor& executor, const Udp::endpoint& local) {
  Udp::socket socket(executor);
  ErrorCode ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return SkarnError::io(ec);
  // Room for a burst of a fast connection; the kernel caps it at its limit.
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return std::make_shared<UdpPacketSocket>(std::move(socket));
}

ErrorCode UdpPacketSocket::try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) {
  ErrorCode ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec;
}

ErrorCode UdpPacketSocket::try_send_run(std::span<const uint8_t> run, std::size_t segment, const Udp::endpoint& to,
                                        std::size_t& sent) {
  sent = 0;
  const std::size_t count = segments_in(run, segment);
  if (count <= 1) {
    auto ec = try_send(run, to);
    if (!ec) sent = count;
    return ec;
  }
#ifdef UDP_SEGMENT
  if (gso_ && count <= kMaxSegments && run.size() <= kMaxSegmentedBytes) {
    auto ec = send_segmented(socket_.native_handle(), run, segment, to);
    if (!ec) {
      sent = count;
      return {};
    }
    if (!segmenting_refused(ec)) return ec;
    // Refused for good on this socket: the same run goes out below, and
    // every later one too.
    gso_ = false;
  }
#endif
#ifdef __linux__
  std::array<iovec, kMaxSegments> data;
  std::array<mmsghdr, kMaxSegments> headers{};
  while (sent < count) {
    const std::size_t batch = std::min(count - sent, kMaxSegments);
    for (std::size_t i = 0; i < batch; ++i) {
      const std::size_t at = (sent + i) * segment;
      data[i] = {const_cast<uint8_t*>(run.data()) + at, std::min(segment, run.size() - at)};
      auto& h = headers[i].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr*>(to.data());
      h.msg_namelen = static_cast<socklen_t>(to.size());
      h.msg_iov = &data[i];
      h.msg_iovlen = 1;
    }
    const int done = ::sendmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(batch), MSG_DONTWAIT);
    if (done < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    sent += std::size_t(done);
  }
  return {};
#else
  return PacketSocket::try_send_run(run, segment, to, sent);
#endif
}

asio::awaitable<ErrorCode> UdpPacketSocket::wait_writable() {
  auto [ec] = co_await socket_.async_wait(Udp::socket::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<IoResult> UdpPacketSocket::receive(asio::mutable_buffer buffer,
                                                   Udp::endpoint& from) {
  if (gro_) {
    // Trains arrive whole once UDP_GRO is on: hand them out one datagram
    // at a time.
    if (!held_) held_ = std::make_unique<ReceiveBatch>();
    if (held_next_ >= held_->size()) {
      held_next_ = 0;
      if (auto ec = co_await receive_batch(*held_)) co_return IoResult{ec, 0};
    }
    auto d = held_->datagram(held_next_);
    from = held_->sender(held_next_++);
    const std::size_t n = std::min(d.size(), buffer.size());
    std::memcpy(buffer.data(), d.data(), n);
    co_return IoResult{{}, n};
  }
  // Drain what is queued without a trip through the reactor.
  ErrorCode ec;
  std::size_t n = socket_.receive_from(buffer, from, 0, ec);
  if (!ec) co_return IoResult{{}, n};
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return IoResult{ec, 0};
  auto [wec, wn] = co_await socket_.async_receive_from(buffer, from,
                                                       asio::as_tuple(asio::use_awaitable));
  co_return IoResult{wec, wn};
}

asio::awaitable<ErrorCode> UdpPacketSocket::receive_batch(ReceiveBatch& batch) {
#ifdef UDP_GRO
  if (!gro_tried_) {
    // Only a reader of batches asks for trains: they split them back.
    gro_tried_ = true;
    int on = 1;
    gro_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  }
#endif
  for (;;) {
    auto ec = batch.receive(socket_.native_handle(), gro_);
    if (!ec && batch.empty()) continue;  // only truncated datagrams, dropped
    if (ec != asio::error::would_block) co_return ec;
    auto [wec] = co_await socket_.async_wait(Udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
  }
}

Udp::endpoint UdpPacketSocket::local_endpoint() const {
  ErrorCode ec;
  return socket_.local_endpoint(ec);
}

void UdpPacketSocket::close() {
  ErrorCode ignored;
  socket_.close(ignored);
}

}  // namespace skarn::proxy::quic
