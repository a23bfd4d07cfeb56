/*
 * Adds the VLESS handshake to a stream without a round trip of its own. The first write sends the
 * request with the caller's bytes attached, and the first read takes the response header off
 * before returning data. Two flags, request_sent_ and response_consumed_, record these steps;
 * after them reads and writes go straight to the inner stream. The directions are independent, so
 * a read may be waiting before the first write.
 */
#include "skarn-lib/proxy/vless/vless_stream.h"

#include <boost/asio/error.hpp>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/protocol_error.h"
#include "skarn-lib/proxy/vless/options.h"
#include "skarn-lib/proxy/vmess/vmess_crypto.h"

namespace skarn::proxy::vless {
namespace {

constexpr const char* kVlessStreamLog = "skarn::proxy::vless";

// Seven bits per byte, lowest first, with the high bit set on all but the last. 300 becomes 0xAC,
// 0x02: the cast keeps the low byte of 300 | 0x80, and 300 >> 7 is 2.
void put_varint(std::vector<std::uint8_t>& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// UDP under the Vision flow travels as XUDP frames, which need the Mux command; without that flow
// it is plain length-prefixed packets.
VlessCommand command_for(bool udp, const std::optional<std::string>& flow) {
  if (!udp) return VlessCommand::Tcp;
  return flow == std::optional<std::string>("xtls-rprx-vision") ? VlessCommand::Mux : VlessCommand::Udp;
}

// The order on the wire is a zero version byte, the user id, the addons behind their length, the
// command and, except for Mux, the destination.
std::vector<std::uint8_t> encode_vless_request(const std::array<std::uint8_t, 16>& user_id,
                                               const std::optional<std::string>& flow, VlessCommand command,
                                               const session::SocksAddr& destination) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + 255);
  out.push_back(0);
  out.insert(out.end(), user_id.begin(), user_id.end());
  if (flow && !flow->empty()) {
    // The addons are a protobuf message; 0x0A is the key of field 1 with a length-delimited value.
    // For "xtls-rprx-vision" that makes 0x0A, 16 and the 16 characters, 18 bytes in all.
    std::vector<std::uint8_t> addons{0x0A};
    put_varint(addons, flow->size());
    addons.insert(addons.end(), flow->begin(), flow->end());
    // The length has a single byte, so the addons must not exceed 255 bytes.
    out.push_back(static_cast<std::uint8_t>(addons.size()));
    out.insert(out.end(), addons.begin(), addons.end());
  } else {
    out.push_back(0);
  }
  out.push_back(static_cast<std::uint8_t>(command));
  // A Mux request names no destination; each XUDP frame that needs an address carries its own.
  if (command != VlessCommand::Mux) vmess::write_vmess_address(destination, out);
  return out;
}

VlessStream::VlessStream(ProxyStreamPtr inner, const std::array<std::uint8_t, 16>& user_id,
                         session::SocksAddr destination, std::optional<std::string> flow, VlessCommand command)
    : inner_(std::move(inner)),
      user_id_(user_id),
      destination_(std::move(destination)),
      flow_(normalize_vless_flow(std::move(flow))),
      command_(command) {}

asio::awaitable<IoResult> VlessStream::write_some(asio::const_buffer buffer) {
  if (request_sent_) co_return co_await inner_->write_some(buffer);
  log::debug(kVlessStreamLog, "VLESS handshake starting for destination: {}", destination_.to_string());
  auto request = encode_vless_request(user_id_, flow_, command_, destination_);
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  // An empty buffer is fine: the request then goes out alone.
  request.insert(request.end(), data, data + buffer.size());
  auto written = co_await write_all(*inner_, asio::buffer(request));
  if (!written.ok()) {
    log::error(kVlessStreamLog, "Failed to send VLESS handshake: {}", written.ec.message());
    co_return IoResult{written.ec, 0};
  }
  if (written.n < request.size()) co_return IoResult{protocol_error("failed to write VLESS handshake"), 0};
  // Set only after the whole request is out, since from then on bytes are passed through without a
  // header.
  request_sent_ = true;
  log::debug(kVlessStreamLog, "VLESS handshake sent with {} bytes of data", buffer.size());
  // Counts the caller's bytes only; including the request would make the caller skip data.
  co_return IoResult{{}, buffer.size()};
}

asio::awaitable<ErrorCode> VlessStream::read_response_header() {
  std::uint8_t header[2];
  for (std::size_t got = 0; got < 2;) {
    // Asks for one byte at a time, so nothing behind the header is taken from the stream.
    auto r = co_await inner_->read_some(asio::buffer(header + got, 1));
    if (r.ec == asio::error::eof) co_return protocol_error("VLESS response ended before its header");
    if (!r.ok()) {
      if (r.ec != asio::error::operation_aborted)
        log::error(kVlessStreamLog, "Failed to read VLESS response: {}", r.ec.message());
      co_return r.ec;
    }
    got += r.n;
  }
  if (header[0] != 0) {
    log::error(kVlessStreamLog, "Invalid VLESS response version: {}", header[0]);
    co_return protocol_error("invalid VLESS response version: ", header[0]);
  }
  std::uint8_t scratch[256];
  // The length is one byte, at most 255, and fits scratch. Each read asks for no more than what is
  // left, so the payload behind it stays in the stream; the content itself is discarded.
  for (std::size_t left = header[1]; left > 0;) {
    auto r = co_await inner_->read_some(asio::buffer(scratch, left));
    if (r.ec == asio::error::eof) co_return protocol_error("VLESS response ended in additional info");
    if (!r.ok()) {
      log::error(kVlessStreamLog, "Failed to read VLESS additional info: {}", r.ec.message());
      co_return r.ec;
    }
    left -= r.n;
  }
  response_consumed_ = true;
  log::debug(kVlessStreamLog, "VLESS handshake completed successfully");
  co_return ErrorCode{};
}

asio::awaitable<IoResult> VlessStream::read_some(asio::mutable_buffer buffer) {
  // The server answers only after our request, so a read that starts first
  // still waits for the response header rather than passing it through.
  if (!response_consumed_) {
    if (auto ec = co_await read_response_header()) co_return IoResult{ec, 0};
  }
  co_return co_await inner_->read_some(buffer);
}

asio::awaitable<ErrorCode> VlessStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<ErrorCode> VlessStream::shutdown() { co_return co_await inner_->shutdown(); }

void VlessStream::cancel() { inner_->cancel(); }

}  // namespace skarn::proxy::vless
