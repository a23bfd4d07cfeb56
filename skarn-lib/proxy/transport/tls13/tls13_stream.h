#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/tls13/client_engine.h"

namespace skarn::proxy::transport::tls13 {

// The verifier over the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR apply), built once.
std::shared_ptr<const tls::DefaultTlsVerifier> system_verifier();

// A TLS 1.3 client session of the own engine over an engine stream.
class Tls13Stream final : public ProxyStream {
 public:
  // Runs the handshake over `raw`. With `record_bounded`, no read of `raw`
  // ever asks for more than the rest of the record being received, so that
  // bytes the server sends after its last record stay in `raw`. Fails with
  // "TLS handshake failed: <reason>"; `raw` is dropped then.
  static asio::awaitable<Result<std::unique_ptr<Tls13Stream>>> connect(ClientConfig config, ProxyStreamPtr raw,
                                                                       bool record_bounded = false);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  // Ends the write direction at the transport (no close_notify exchange,
  // which would race the reader).
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

  const std::optional<std::string>& alpn() const { return engine_.alpn(); }
  const ClientEngine& engine() const { return engine_; }
  // The connection under the session.
  ProxyStream& raw() { return *raw_; }
  // Application data already decrypted and not yet read.
  std::size_t buffered() const { return engine_.plaintext_size(); }
  Result<std::size_t> take_buffered(std::span<uint8_t> into) { return engine_.take_plaintext(into); }

 private:
  Tls13Stream(ClientConfig config, ProxyStreamPtr raw, bool record_bounded)
      : raw_(std::move(raw)), engine_(std::move(config)), record_bounded_(record_bounded) {}

  asio::awaitable<Result<void>> handshake();
  asio::awaitable<ErrorCode> send_output();
  // One read of `raw` into the engine; eof when the server closed.
  asio::awaitable<ErrorCode> receive();

  ProxyStreamPtr raw_;
  ClientEngine engine_;
  bool record_bounded_;
  std::optional<std::string> failure_;
};

}  // namespace skarn::proxy::transport::tls13
