#include "skarn-lib/proxy/trojan/trojan_outbound.h"

#include <cstring>
#include <vector>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/trojan/trojan_codec.h"
#include "skarn-lib/proxy/stream_carried_datagram.h"

namespace skarn::proxy::trojan {

constexpr const char* kLog = "skarn::proxy::trojan";

namespace {

// The packets of a UDP associate connection. Received bytes are buffered
// and cut into packets, so one TLS record may carry several of them; a
// malformed packet or the end of the connection ends the packet stream.
class TrojanDatagram final : public StreamCarriedDatagram {
 public:
  explicit TrojanDatagram(ProxyStreamPtr stream) : StreamCarriedDatagram(std::move(stream)) {
    in_.resize(kInitialBuffer);
  }

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer out, session::SocksAddr& from) override {
    for (;;) {
      if (ended_) co_return IoResult{asio::error::eof, 0};
      auto decoded = decode_udp_packet({in_.data() + begin_, end_ - begin_});
      if (!decoded.ok()) {
        log::debug(kLog, "failed to read socks addr from Trojan stream: {}", decoded.error());
        ended_ = true;
        continue;
      }
      if (*decoded) {
        const auto& packet = **decoded;
        from = packet.addr;
        begin_ += packet.consumed;
        co_return deliver_packet(packet.payload, out);
      }
      // Incomplete: make room behind what is buffered and read more.
      if (begin_ > 0) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == in_.size()) in_.resize(in_.size() * 2);
      auto r = co_await stream_->read_some(asio::buffer(in_.data() + end_, in_.size() - end_));
      if (!r.ok()) {
        if (r.ec == asio::error::operation_aborted) co_return IoResult{r.ec, 0};
        if (end_ > 0 || r.ec != asio::error::eof)
          log::debug(kLog, "Trojan UDP stream ended inside a packet: {}", r.ec.message());
        ended_ = true;
        continue;
      }
      end_ += r.n;
    }
  }

  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    out_.clear();
    encode_udp_packet({static_cast<const std::uint8_t*>(payload.data()), payload.size()}, to, out_);
    auto w = co_await write_all(*stream_, asio::buffer(out_));
    log::trace(kLog, "written {} bytes to trojan stream, remaining {}, data len {}", w.n, out_.size() - w.n,
               payload.size());
    if (!w.ok()) co_return IoResult{w.ec, 0};
    if (auto ec = co_await stream_->flush()) co_return IoResult{ec, 0};
    co_return IoResult{{}, payload.size()};
  }

 private:
  // Room for the largest packet the length field allows, grown on need.
  static constexpr std::size_t kInitialBuffer = 16 * 1024;

  std::vector<std::uint8_t> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::vector<std::uint8_t> out_;
};

}  // namespace

TrojanHandler::TrojanHandler(HandlerOptions options)
    : PerSessionOutboundHandler(server_endpoint_of(OutboundType::Trojan, options), kLog),
      digest_(password_digest(options.password)) {}

AnyOutboundHandler TrojanHandler::create(HandlerOptions options) {
  return std::make_shared<TrojanHandler>(std::move(options));
}

asio::awaitable<Result<transport::ServerStream>> TrojanHandler::open(SessionOpening opening) {
  auto dialed = co_await dial(opening);
  if (!dialed.ok()) co_return std::move(dialed).error();
  // One buffer, one write: the request leaves in the first record.
  const std::uint8_t command = opening.network == session::Network::Udp ? kCmdUdpAssociate : kCmdConnect;
  const auto request = encode_request(digest_, command, opening.session.destination);
  auto sent = co_await write_all(*dialed->stream, asio::buffer(request));
  if (!sent.ok()) co_return SkarnError::io(sent.ec);
  co_return std::move(dialed).value();
}

ProxyDatagramPtr TrojanHandler::datagram_over(ProxyStreamPtr stream, const session::Session&) {
  return std::make_unique<TrojanDatagram>(std::move(stream));
}

}  // namespace skarn::proxy::trojan
