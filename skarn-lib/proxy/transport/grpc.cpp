/*
 * Carries a byte stream inside one gRPC call over HTTP/2. Opening sends the request headers and
 * returns a stream whose writes each become one framed message, and whose reads strip the framing
 * again. The response status is checked on the first read, so writes can go out before it is
 * known. Reading keeps its place in the current frame between calls, which lets a frame be
 * delivered in pieces of any size.
 */
#include "skarn-lib/proxy/transport/grpc.h"

#include <fmt/format.h>

#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/transport/h2_tunnel.h"

namespace skarn::proxy::transport {

namespace {

constexpr const char* kGrpcLog = "skarn::proxy::transport::grpc";
// The product token of a common gRPC client library.
constexpr const char* kUserAgent = "grpc-go/1.36.0";
// 2^31 - 1, the largest flow-control window HTTP/2 allows.
constexpr std::uint32_t kWindow = 2147483647;

class GrpcStream final : public ProxyStream {
 public:
  explicit GrpcStream(std::shared_ptr<H2Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  // The tunnel is held by a shared pointer, so letting go of it need not end it; closing is
  // explicit.
  ~GrpcStream() override { tunnel_->close(); }

  // Alternates between two states: with `remaining_` at 0 it parses a frame header, otherwise it
  // delivers payload. An empty frame leaves `remaining_` at 0, so the loop goes on to the next
  // header instead of returning a zero-byte read.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    if (!initialised_) {
      const bool ready = co_await initialise();
      if (!ready) {
        log::warn(kGrpcLog, "grpc initialization error");
        co_return IoResult{asio::error::connection_refused, 0};
      }
    }
    for (;;) {
      auto bytes = tunnel_->readable();
      if (remaining_ > 0 && !bytes.empty()) {
        // Limited by what has arrived, the caller's room and the frame's end. With 100 bytes
        // buffered, room for 4096 and 300 remaining, 100 are delivered and 200 remain for later
        // reads.
        const std::size_t n = std::min({bytes.size(), buffer.size(), std::size_t(remaining_)});
        std::memcpy(buffer.data(), bytes.data(), n);
        tunnel_->consume(n);
        remaining_ -= n;
        co_return IoResult{{}, n};
      }
      if (remaining_ == 0) {
        auto header = decode_gun_header(bytes);
        if (!header.ok()) {
          log::warn(kGrpcLog, "grpc frame error: {}", header.error());
          co_return IoResult{boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0};
        }
        if (*header) {
          tunnel_->consume((*header)->header_size);
          remaining_ = (*header)->payload_size;
          continue;
        }
      }
      // A frame cut short by the end of the body is not delivered further.
      if (tunnel_->ended()) co_return IoResult{asio::error::eof, 0};
      // A partial header is left unconsumed in the tunnel, so the wait is given the number of
      // bytes already looked at.
      if (auto ec = co_await tunnel_->wait_readable(bytes.size())) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    if (auto ec = co_await tunnel_->wait_writable()) co_return IoResult{ec, 0};
    // The whole buffer is copied into one frame, so the full size is reported as written and the
    // caller may reuse its memory. An empty write has already returned and sends no message.
    const auto frame = encode_gun_frame({static_cast<const std::uint8_t*>(buffer.data()), buffer.size()});
    tunnel_->append(frame);
    co_return IoResult{{}, buffer.size()};
  }

  asio::awaitable<ErrorCode> shutdown() override {
    tunnel_->finish();
    co_return ErrorCode{};
  }

  void cancel() override { tunnel_->cancel(); }

 private:
  // The response must be a 200 for the call's messages to be read.
  asio::awaitable<bool> initialise() {
    auto status = co_await tunnel_->response();
    if (!status) {
      log::warn(kGrpcLog, "grpc resp err: {}", tunnel_->failure().value_or("connection closed"));
      co_return false;
    }
    if (*status != 200) {
      // Waits for the start of the body so the log can show the server's explanation; the wait's
      // own result is ignored, and without a body the logged text is empty.
      co_await tunnel_->wait_readable();
      auto first = tunnel_->readable();
      log::warn(kGrpcLog, "grpc handshake resp err: status {}, {:?}", *status,
                std::string(reinterpret_cast<const char*>(first.data()), first.size()));
      co_return false;
    }
    // Set only after a 200, so a read following a failed one checks the response again rather than
    // parsing frames.
    initialised_ = true;
    co_return true;
  }

  std::shared_ptr<H2Tunnel> tunnel_;
  bool initialised_ = false;
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to deliver
};

void log_grpc_error(const std::string& error) { log::warn(kGrpcLog, "http2 got err:{}", error); }

}  // namespace

// A payload of 300 bytes has the varint AC 02 and the message length 1 + 2 + 300 = 303, giving the
// header 00 00 00 01 2F 0A AC 02.
std::vector<std::uint8_t> encode_gun_frame(std::span<const std::uint8_t> payload) {
  std::uint8_t varint[10];
  std::size_t varint_len = 0;
  // Seven bits per byte, lowest first, with the high bit set on all but the last. The test sits
  // inside the loop so that a zero length still yields one byte.
  for (std::uint64_t v = payload.size();; v >>= 7) {
    if (v < 0x80) {
      varint[varint_len++] = static_cast<std::uint8_t>(v);
      break;
    }
    varint[varint_len++] = static_cast<std::uint8_t>(v | 0x80);
  }
  // Counts the field tag, the varint and the payload, but not the five bytes in front of them.
  const std::uint32_t message = static_cast<std::uint32_t>(1 + varint_len + payload.size());
  std::vector<std::uint8_t> out;
  out.reserve(6 + varint_len + payload.size());
  out.push_back(0x00);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(message >> shift));
  out.push_back(0x0A);
  out.insert(out.end(), varint, varint + varint_len);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<GunHeader>> decode_gun_header(std::span<const std::uint8_t> bytes) {
  // Six fixed bytes plus at least one varint byte; with fewer, the caller has to wait for more
  // data.
  if (bytes.size() < 7) return std::optional<GunHeader>();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (6 + i >= bytes.size()) return std::optional<GunHeader>();
    const std::uint8_t b = bytes[6 + i];
    // For AC 02 this adds 0x2C and then 2 << 7, giving 44 + 256 = 300; the payload then starts at
    // offset 8.
    value |= std::uint64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::optional<GunHeader>(GunHeader{6 + i + 1, value});
  }
  // Reached only when ten bytes in a row have the continuation bit set; a shorter unfinished
  // varint counts as incomplete, not as an error.
  return io_error(IoKind::Other, "invalid varint in gun frame");
}

// Success means only that the tunnel opened: a refusal by the server surfaces on the first read.
// `options` must stay alive until the coroutine has built the request, which copies what it needs
// before the first suspension.
asio::awaitable<Result<ProxyStreamPtr>> grpc_proxy_stream(const GrpcOptions& options, ProxyStreamPtr stream) {
  std::string path = options.path + "/Tun";
  std::vector<H2Tunnel::Header> request{{":method", "POST"},
                                        {":scheme", "https"},
                                        {":authority", options.host},
                                        {":path", path},
                                        {"content-type", "application/grpc"},
                                        {"user-agent", kUserAgent},
                                        // gRPC servers refuse a call without it.
                                        {"te", "trailers"}};
  auto opened = co_await H2Tunnel::open(std::move(stream), H2Settings{kWindow}, std::move(request), &log_grpc_error);
  if (!opened.ok()) co_return std::move(opened).error();
  co_return ProxyStreamPtr(std::make_unique<GrpcStream>(std::move(opened).value()));
}

}  // namespace skarn::proxy::transport
