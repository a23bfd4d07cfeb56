/*
 * Carries UDP packets over a single stream. The encoder and decoder are plain functions over byte
 * buffers; VlessDatagram adds the stream and the buffering. recv_from decodes from the part of in_
 * between in_start_ and in_end_ and reads more only when the decoder consumed nothing, while
 * send_to builds each packet in out_, writes it whole and flushes. Both keep their state across
 * suspensions, so one receive and one send may be pending, but not two of the same kind.
 */
#include "skarn-lib/proxy/vless/vless_datagram.h"

#include <boost/asio/error.hpp>

#include <cstring>
#include <string>

#include "skarn-lib/common/encoding/percent.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/protocol_error.h"
#include "skarn-lib/proxy/vmess/vmess_crypto.h"

namespace skarn::proxy::vless {
namespace {

constexpr const char* kVlessUdpLog = "skarn::proxy::vless";
// Larger than one read, so the first read of a connection needs no resize.
constexpr std::size_t kUdpInitialBuffer = 8704;
constexpr std::size_t kUdpReadSize = 8192;
constexpr std::uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;

// The caller must have checked that two bytes are there.
std::size_t be16(const std::uint8_t* p) { return (std::size_t(p[0]) << 8) | p[1]; }

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The address at the front of `m` (port first); its error text when it is
// malformed.
ErrorCode read_address(std::span<const std::uint8_t> m, session::SocksAddr& out) {
  if (m.size() < 3) return protocol_error("truncated XUDP address");
  const auto port = static_cast<std::uint16_t>(be16(m.data()));
  switch (m[2]) {
    case 1: {
      // Two bytes of port, one of type and four of address.
      if (m.size() < 7) return protocol_error("truncated XUDP address");
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), m.data() + 3, 4);
      out = session::SocketAddr(boost::asio::ip::address_v4(b), port);
      return {};
    }
    case 2: {
      // The first test guards m[3], the name's length, which the second one reads.
      if (m.size() < 4 || m.size() < 4 + std::size_t(m[3])) return protocol_error("truncated XUDP address");
      std::string name(reinterpret_cast<const char*>(m.data() + 4), m[3]);
      if (!encoding::is_valid_utf8(name)) return protocol_error("invalid XUDP domain");
      auto addr = session::SocksAddr::domain(std::move(name), port);
      if (!addr.ok()) return protocol_error("invalid XUDP domain");
      out = std::move(addr).value();
      return {};
    }
    case 3: {
      if (m.size() < 19) return protocol_error("truncated XUDP address");
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), m.data() + 3, 16);
      out = session::SocketAddr(boost::asio::ip::address_v6(b), port);
      return {};
    }
    default:
      return protocol_error("unknown XUDP address type: ", m[2]);
  }
}

}  // namespace

// Appends to `out` without clearing it. Lengths are 16-bit and larger sizes would be cut off
// silently, so the caller limits the payload first, as send_to does. A plain 3-byte packet becomes
// 0, 3 and the three bytes.
void encode_vless_udp(std::span<const std::uint8_t> payload, const session::SocksAddr& to, bool xudp, bool first,
                      std::vector<std::uint8_t>& out) {
  if (!xudp) {
    put16(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return;
  }
  // `out` may already hold data, so the length is patched relative to this position.
  const std::size_t at = out.size();
  put16(out, 0);  // the metadata length, filled in below
  put16(out, 0);  // session id
  out.push_back(first ? kStatusNew : kStatusKeep);
  out.push_back(0x01);  // a data part follows
  out.push_back(0x02);  // UDP
  vmess::write_vmess_address(to, out);
  if (first) out.insert(out.end(), 8, 0);  // global id
  // The length field does not count its own two bytes. With a 7-byte address a new frame has 2 + 1
  // + 1 + 1 + 7 + 8 = 20 bytes of metadata, a later one 12.
  const std::size_t metadata = out.size() - at - 2;
  out[at] = static_cast<std::uint8_t>(metadata >> 8);
  out[at + 1] = static_cast<std::uint8_t>(metadata);
  put16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Three outcomes: an error, a consumed count of zero (call again with the same bytes and more
// behind them), or one decoded packet. The payload points into `in`, so it must be used before
// that buffer moves or grows.
UdpDecodeResult decode_vless_udp(std::span<const std::uint8_t> in, bool xudp) {
  UdpDecodeResult r;
  if (in.size() < 2) return r;
  const std::size_t first = be16(in.data());
  if (!xudp) {
    if (first > kMaxVlessUdpPayload)
      return {protocol_error("VLESS UDP packet too large: ", static_cast<std::uint32_t>(first)), {}};
    if (in.size() < 2 + first) return r;
    r.decoded.consumed = 2 + first;
    r.decoded.payload = in.subspan(2, first);
    return r;
  }
  const std::size_t m = first;
  // The session id, status and option are read without further checks and need four bytes. The
  // upper bound limits how much a receiver has to buffer for one frame.
  if (m < 4 || m > 512) return {protocol_error("invalid XUDP metadata length: ", static_cast<std::uint32_t>(m)), {}};
  if (in.size() < 2 + m) return r;
  const auto meta = in.subspan(2, m);
  const std::size_t session_id = be16(meta.data());
  if (session_id != 0) return {protocol_error("unexpected XUDP session id: ", static_cast<std::uint32_t>(session_id)), {}};
  const std::uint8_t status = meta[2];
  const std::uint8_t option = meta[3];
  if (status < kStatusNew || status > kStatusKeepAlive) return {protocol_error("unknown XUDP status: ", status), {}};
  // A keep frame may leave out the network and address; the source then stays empty and recv_from
  // reports the session's destination.
  const bool has_network = m >= 5 && meta[4] == 0x02;
  if (status == kStatusNew && !has_network) return {protocol_error("XUDP frame did not carry a UDP network marker"), {}};
  if ((status == kStatusNew || status == kStatusKeep) && has_network) {
    session::SocksAddr source;
    // Bytes behind the address, such as the global id of a new frame, are ignored.
    if (auto ec = read_address(meta.subspan(5), source)) return {ec, {}};
    r.decoded.source = std::move(source);
  }
  std::size_t consumed = 2 + m;
  if (option & 0x01) {
    // A fresh result, not `r`, which may already hold a source. The metadata is decoded again on
    // the next call.
    if (in.size() < consumed + 2) return {{}, {}};
    const std::size_t n = be16(in.data() + consumed);
    if (n > kMaxVlessUdpPayload) return {protocol_error("XUDP packet too large: ", static_cast<std::uint32_t>(n)), {}};
    // With 12 bytes of metadata and 100 of data the frame takes 2 + 12 + 2 + 100 = 116 bytes; at
    // 115 nothing is consumed.
    if (in.size() < consumed + 2 + n) return {{}, {}};
    r.decoded.payload = in.subspan(consumed + 2, n);
    consumed += 2 + n;
  } else if (status == kStatusEnd) {
    r.decoded.end = true;
  }
  r.decoded.consumed = consumed;
  return r;
}

VlessDatagram::VlessDatagram(ProxyStreamPtr stream, session::SocksAddr destination, bool xudp)
    : stream_(std::move(stream)), destination_(std::move(destination)), xudp_(xudp) {
  in_.resize(kUdpInitialBuffer);
}

asio::awaitable<IoResult> VlessDatagram::recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) {
  for (;;) {
    // Once set, ended_ stays set, so each later receive reports end of file as well, without
    // touching the stream.
    if (ended_) co_return IoResult{asio::error::eof, 0};
    auto [ec, d] = decode_vless_udp({in_.data() + in_start_, in_end_ - in_start_}, xudp_);
    if (ec) {
      log::debug(kVlessUdpLog, "failed to decode VLESS UDP frame: {}", ec.message());
      ended_ = true;
      continue;
    }
    if (d.consumed > 0) {
      in_start_ += d.consumed;
      if (d.end) {
        ended_ = true;
        continue;
      }
      // A frame without data, such as a keep-alive, is consumed but not reported, since a packet
      // of zero bytes would tell the caller nothing.
      if (d.payload.empty()) continue;
      // The packet is already consumed, so what does not fit is dropped, as with a UDP socket: a
      // 300-byte packet read into 100 bytes loses 200.
      const std::size_t n = std::min(buffer.size(), d.payload.size());
      std::memcpy(buffer.data(), d.payload.data(), n);
      from = d.source ? *d.source : destination_;
      co_return IoResult{{}, n};
    }
    // Too little buffered: make room behind it and read more.
    if (in_start_ > 0) {
      // Moving the remainder to the front keeps the buffer bounded. An incomplete frame is at most
      // 8707 bytes, one short of 2 + 512 + 2 + 8192, so in_ never grows beyond 8707 + 8192.
      std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    if (in_.size() - in_end_ < kUdpReadSize) in_.resize(in_end_ + kUdpReadSize);
    auto r = co_await stream_->read_some(asio::buffer(in_.data() + in_end_, kUdpReadSize));
    if (!r.ok()) {
      // A cancelled read leaves ended_ and the buffered bytes alone, so a later receive can carry
      // on. Other failures are logged and reach the caller as end of file.
      if (r.ec == asio::error::operation_aborted) co_return IoResult{r.ec, 0};
      if (r.ec != asio::error::eof) {
        log::debug(kVlessUdpLog, "failed to read VLESS UDP frame: {}", r.ec.message());
      } else if (in_end_ > 0) {
        log::debug(kVlessUdpLog, "VLESS UDP stream ended with {} incomplete bytes", in_end_);
      }
      ended_ = true;
      continue;
    }
    in_end_ += r.n;
  }
}

asio::awaitable<IoResult> VlessDatagram::send_to(asio::const_buffer payload, const session::SocksAddr& to) {
  // Leaves started_ untouched, so the first packet with data still goes out as the new frame.
  if (payload.size() == 0) co_return IoResult{};
  if (payload.size() > kMaxVlessUdpPayload) {
    co_return IoResult{protocol_error("packet too large: {} > 8192", static_cast<std::uint32_t>(payload.size())), 0};
  }
  out_.clear();
  const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(payload.data()), payload.size());
  encode_vless_udp(data, to, xudp_, !started_, out_);
  log::trace(kVlessUdpLog, "encoded VLESS UDP packet: len={}, xudp={}", payload.size(), xudp_);
  auto w = co_await write_all(*stream_, asio::buffer(out_));
  if (!w.ok()) co_return IoResult{w.ec, 0};
  if (w.n < out_.size()) co_return IoResult{protocol_error("failed to write packet data"), 0};
  if (auto ec = co_await stream_->flush()) co_return IoResult{ec, 0};
  log::debug(kVlessUdpLog, "sent VLESS UDP packet, data_len={}, xudp={}", payload.size(), xudp_);
  // Set only after both write and flush succeeded; until then the next packet is encoded as a new
  // frame.
  started_ = true;
  co_return IoResult{{}, payload.size()};
}

asio::awaitable<ErrorCode> VlessDatagram::flush() { co_return co_await stream_->flush(); }

asio::awaitable<ErrorCode> VlessDatagram::close() {
  // Flushed first, so that packets held back by a lower layer leave before the stream is shut
  // down.
  if (auto ec = co_await stream_->flush()) co_return ec;
  co_return co_await stream_->shutdown();
}

void VlessDatagram::cancel() { stream_->cancel(); }

}  // namespace skarn::proxy::vless
