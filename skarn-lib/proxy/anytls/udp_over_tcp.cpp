/*
 * Carries UDP packets over a byte stream, each as a 16-bit big-endian length followed by its
 * payload. Two adapters share this record form: UotDatagram for the proxy's datagram interface and
 * UotInboundDatagram for the inbound one. Both read through UotRecordReader and write through
 * append_uot_record. Records hold no address, so each session has one destination, settled before
 * the first record.
 */
#include "skarn-lib/proxy/anytls/udp_over_tcp.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"
#include "skarn-lib/proxy/stream_carried_datagram.h"

namespace skarn::proxy::anytls {

namespace {

constexpr std::string_view kAnytlsUotLog = "skarn::proxy::anytls";

// A send the record form cannot carry: logged with its reason, reported as
// a message-size error (the packet is dropped, the session goes on).
bool payload_fits(std::size_t size) {
  if (size <= kMaxUotPayload) return true;
  log::debug(kAnytlsUotLog, "udp payload too large for anytls uot: {} > {}", size, kMaxUotPayload);
  return false;
}

// Reports the session's one destination as the sender of every packet received.
class UotDatagram final : public StreamCarriedDatagram {
 public:
  UotDatagram(ProxyStreamPtr stream, session::SocksAddr destination)
      : StreamCarriedDatagram(std::move(stream)), destination_(std::move(destination)) {}

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer out, session::SocksAddr& from) override {
    auto r = co_await reader_.read(*stream_, payload_);
    if (!r.ok()) {
      // End of stream and cancellation are the usual ways for a session to end, so they are
      // returned without a log line.
      if (r.ec != asio::error::eof && r.ec != asio::error::operation_aborted)
        log::debug(kAnytlsUotLog, "failed to read anytls udp payload: {}", r.ec.message());
      co_return IoResult{r.ec, 0};
    }
    from = destination_;
    co_return deliver_packet(payload_, out);
  }

  // The address argument is ignored, since a record has no room for it: every packet goes to the
  // destination the stream was opened with.
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr&) override {
    if (!payload_fits(payload.size())) co_return IoResult{asio::error::message_size, 0};
    // The buffer is reused between packets, so a send must finish before the next begins.
    out_.clear();
    (void)append_uot_record({static_cast<const std::uint8_t*>(payload.data()), payload.size()}, out_);
    auto wrote = co_await write_all(*stream_, asio::buffer(out_));
    if (!wrote.ok()) co_return IoResult{wrote.ec, 0};
    // The write may leave the record buffered in a lower layer; the flush pushes it out so the
    // packet does not wait for a later one.
    if (auto ec = co_await stream_->flush()) co_return IoResult{ec, 0};
    log::trace(kAnytlsUotLog, "sent anytls udp packet, len={}", payload.size());
    co_return IoResult{{}, payload.size()};
  }

 private:
  session::SocksAddr destination_;
  UotRecordReader reader_;
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> out_;
};

class UotInboundDatagram final : public inbound::InboundDatagram {
 public:
  UotInboundDatagram(ProxyStreamPtr stream, session::SocksAddr destination, session::SocketAddr peer)
      : stream_(std::move(stream)), destination_(std::move(destination)), peer_(std::move(peer)) {}

  // Any read failure ends the session with nullopt, ordinary end or not; only the log line
  // differs.
  asio::awaitable<std::optional<session::UdpPacket>> recv() override {
    session::UdpPacket packet;
    auto r = co_await reader_.read(*stream_, packet.data);
    if (!r.ok()) {
      if (r.ec != asio::error::eof && r.ec != asio::error::operation_aborted)
        log::debug(kAnytlsUotLog, "failed to read anytls inbound udp payload: {}", r.ec.message());
      co_return std::nullopt;
    }
    // Stamped from the session, because the record holds only payload: the client as source, the
    // requested address as destination.
    packet.src_addr = peer_;
    packet.dst_addr = destination_;
    co_return packet;
  }

  asio::awaitable<ErrorCode> send(session::UdpPacket packet) override {
    // Checked first, so the append below cannot fail and its result can be dropped. Nothing has
    // been written yet, so the stream stays in step for the next packet.
    if (!payload_fits(packet.data.size())) co_return ErrorCode(asio::error::message_size);
    out_.clear();
    (void)append_uot_record(packet.data, out_);
    auto wrote = co_await write_all(*stream_, asio::buffer(out_));
    if (!wrote.ok()) co_return wrote.ec;
    if (auto ec = co_await stream_->flush()) co_return ec;
    log::trace(kAnytlsUotLog, "sent anytls inbound udp packet, len={}", packet.data.size());
    co_return ErrorCode{};
  }

 private:
  ProxyStreamPtr stream_;
  session::SocksAddr destination_;
  session::SocketAddr peer_;
  UotRecordReader reader_;
  std::vector<std::uint8_t> out_;
};

}  // namespace

// The dereference relies on the fixed host name being accepted as a domain.
session::SocksAddr uot_marker() {
  return *session::SocksAddr::domain(std::string(kUotMarkerHost), 0);
}

bool is_uot_marker(const session::SocksAddr& destination) {
  const auto* domain = destination.domain();
  // Only the name is compared, so the marker is recognised with any port; an IP destination has no
  // domain and gives false.
  return domain && domain->name == kUotMarkerHost;
}

std::vector<std::uint8_t> uot_request_header(const session::SocksAddr& destination) {
  std::vector<std::uint8_t> out{kUotConnect};
  socks::write_socks_addr(destination, out);
  return out;
}

// Returns exactly one packet per call, however the stream splits or joins the bytes. On an error,
// payload may be resized and partly filled, so callers must check the result before using it.
asio::awaitable<IoResult> UotRecordReader::read(ProxyStream& stream, std::vector<std::uint8_t>& payload) {
  for (;;) {
    std::array<std::uint8_t, 2> length{};
    auto got = co_await read_exact(stream, asio::buffer(length));
    if (!got.ok()) co_return IoResult{got.ec, 0};
    const std::size_t n = (std::size_t{length[0]} << 8) | length[1];
    // An empty record is skipped, so a successful read has at least one byte and callers never see
    // a packet of length 0.
    if (n == 0) continue;
    payload.resize(n);
    got = co_await read_exact(stream, asio::buffer(payload));
    if (!got.ok()) co_return IoResult{got.ec, 0};
    co_return IoResult{{}, n};
  }
}

// Appends behind whatever `out` already holds, and leaves it untouched when the payload is too
// large.
Result<void> append_uot_record(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (payload.size() > kMaxUotPayload)
    return io_error(IoKind::InvalidInput,
                    fmt::format("udp payload too large for anytls uot: {} > {}", payload.size(), kMaxUotPayload));
  // High byte first, as the reader expects: 300 bytes is 0x012C, written as 01 2C.
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return ok();
}

ProxyDatagramPtr make_uot_datagram(ProxyStreamPtr stream, session::SocksAddr destination) {
  return std::make_unique<UotDatagram>(std::move(stream), std::move(destination));
}

inbound::InboundDatagramPtr make_uot_inbound_datagram(ProxyStreamPtr stream, session::SocksAddr destination,
                                                      session::SocketAddr peer) {
  return std::make_shared<UotInboundDatagram>(std::move(stream), std::move(destination), std::move(peer));
}

}  // namespace skarn::proxy::anytls
