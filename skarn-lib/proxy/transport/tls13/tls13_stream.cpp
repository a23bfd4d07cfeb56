/*
 * Runs a TLS 1.3 client session over a raw proxy stream. The engine holds the protocol state and
 * the buffers, while the coroutines here move bytes between it and the raw stream. connect() hands
 * out a stream only after the handshake loop has finished. After that, read_some() pulls
 * ciphertext in through receive() until plaintext is ready, and write_some() seals plaintext and
 * flushes it through send_output(). A TLS error found on the receiving side is kept in failure_,
 * and later receives fail at once.
 */
#include "skarn-lib/proxy/transport/tls13/tls13_stream.h"

#include <fmt/format.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/protocol_error.h"

namespace skarn::proxy::transport::tls13 {
namespace {

constexpr const char* kTls13Log = "skarn::proxy::transport::tls13";
// Large enough for several full records per read.
constexpr std::size_t kTls13ReadChunk = 4 * (kMaxPlaintext + 256);
// Plaintext sealed per write call.
constexpr std::size_t kTls13WriteChunk = 4 * kMaxPlaintext;

}  // namespace

// Built on the first call and shared by all callers; initialization of a local static is
// thread-safe.
std::shared_ptr<const tls::DefaultTlsVerifier> system_verifier() {
  static const auto verifier = std::make_shared<const tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt,
                                                                               false);
  return verifier;
}

asio::awaitable<Result<std::unique_ptr<Tls13Stream>>> Tls13Stream::connect(ClientConfig config, ProxyStreamPtr raw,
                                                                           bool record_bounded) {
  std::unique_ptr<Tls13Stream> stream(new Tls13Stream(std::move(config), std::move(raw), record_bounded));
  auto done = co_await stream->handshake();
  if (!done.ok()) co_return io_error(IoKind::Other, fmt::format("TLS handshake failed: {}", done.error().display()));
  co_return std::move(stream);
}

asio::awaitable<Result<void>> Tls13Stream::handshake() {
  auto started = engine_.start();
  if (!started.ok()) co_return started;
  while (true) {
    // Output is flushed before the completion check, so the client's last handshake bytes are sent
    // before connect() returns.
    if (auto ec = co_await send_output(); ec) co_return io_error(IoKind::BrokenPipe, ec.message());
    if (engine_.handshake_done()) co_return ok();
    if (auto ec = co_await receive(); ec) {
      // Checked first because receive() returns only a generic code for TLS errors; the detail is
      // in failure_.
      if (failure_) co_return io_error(IoKind::Other, *failure_);
      if (ec == asio::error::eof) co_return io_error(IoKind::UnexpectedEof, "the server closed the connection");
      co_return io_error(IoKind::Other, ec.message());
    }
  }
}

asio::awaitable<ErrorCode> Tls13Stream::send_output() {
  while (!engine_.output().empty()) {
    // Fetched again on every pass, since a write may be partial: with 1000 bytes pending and 600
    // written, the next pass offers 400.
    auto out = engine_.output();
    auto r = co_await raw_->write_some(asio::buffer(out.data(), out.size()));
    if (r.ec) co_return r.ec;
    // Without this, a write that makes no progress would loop forever.
    if (r.n == 0) co_return asio::error::broken_pipe;
    engine_.consume_output(r.n);
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> Tls13Stream::receive() {
  if (failure_) co_return protocol_error("TLS session failed");
  const std::size_t want = record_bounded_ ? engine_.record_remaining() : kTls13ReadChunk;
  auto room = engine_.prepare(want);
  auto r = co_await raw_->read_some(asio::buffer(room.data(), room.size()));
  // Committed before r.ec is examined, so bytes delivered along with an error or end of stream are
  // still processed.
  auto processed = engine_.commit(r.n);
  if (!processed.ok()) {
    failure_ = processed.error().display();
    log::debug(kTls13Log, "TLS session failed: {}", *failure_);
    co_return protocol_error("TLS session failed");
  }
  if (r.ec) co_return r.ec;
  if (r.n == 0) co_return asio::error::eof;
  co_return ErrorCode{};
}

asio::awaitable<IoResult> Tls13Stream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  // One receive may yield no plaintext, for example when only part of a record has arrived.
  while (engine_.plaintext_size() == 0) {
    if (engine_.peer_closed()) co_return IoResult{asio::error::eof, 0};
    if (auto ec = co_await receive(); ec) {
      // Plaintext that came with the error is delivered first.
      if (engine_.plaintext_size() > 0) break;
      co_return IoResult{ec, 0};
    }
  }
  auto taken = engine_.take_plaintext({static_cast<uint8_t*>(buffer.data()), buffer.size()});
  if (!taken.ok()) {
    failure_ = taken.error().display();
    co_return IoResult{protocol_error("TLS session failed"), 0};
  }
  co_return IoResult{ErrorCode{}, *taken};
}

// Takes at most kTls13WriteChunk bytes and reports the plaintext count, not the sealed size, so
// callers must loop for the rest. Success means the sealed bytes were all passed to the raw
// stream.
asio::awaitable<IoResult> Tls13Stream::write_some(asio::const_buffer buffer) {
  const std::size_t n = std::min(buffer.size(), kTls13WriteChunk);
  if (n == 0) co_return IoResult{};
  auto sealed = engine_.seal({static_cast<const uint8_t*>(buffer.data()), n});
  if (!sealed.ok()) co_return IoResult{protocol_error("TLS session failed"), 0};
  if (auto ec = co_await send_output(); ec) co_return IoResult{ec, 0};
  co_return IoResult{ErrorCode{}, n};
}

asio::awaitable<ErrorCode> Tls13Stream::shutdown() { co_return co_await raw_->shutdown(); }

void Tls13Stream::cancel() { raw_->cancel(); }

}  // namespace skarn::proxy::transport::tls13
