#include "skarn-lib/proxy/transport/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/stream_adapter.h"

namespace skarn::proxy::transport {

namespace ssl = boost::asio::ssl;

namespace {

ssl::context shared_context(SSL_CTX* ctx) {
  // asio owns the handle it is given: hand it a reference of its own.
  SSL_CTX_up_ref(ctx);
  return ssl::context(ctx);
}

std::string alpn_wire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The next layer of a TLS stream over a plain socket: the socket's own
// reads and writes, with no coroutine started for each of them (the
// adapter for other streams starts one per operation, which showed as the
// hot spot of TLS relays). Keeps the socket's stream alive.
class SocketLayer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = SocketLayer;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  SocketLayer(std::shared_ptr<ProxyStream> owner, asio::ip::tcp::socket& socket)
      : owner_(std::move(owner)), socket_(&socket) {}

  executor_type get_executor() { return socket_->get_executor(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<ProxyStream> owner_;
  asio::ip::tcp::socket* socket_;
};

// What negotiated_alpn reads of either kind of client stream.
class TlsClientBase : public ProxyStream {
 public:
  virtual SSL* native() const = 0;
};

template <typename NextLayer>
class TlsClientStream final : public TlsClientBase {
 public:
  TlsClientStream(std::shared_ptr<ProxyStream> inner, NextLayer next, std::shared_ptr<const tls::TlsClientConfig> config)
      : config_(std::move(config)), inner_(std::move(inner)), context_(shared_context(config_->ctx())),
        tls_(std::move(next), context_) {}

  ssl::stream<NextLayer>& tls() { return tls_; }
  SSL* native() const override { return const_cast<ssl::stream<NextLayer>&>(tls_).native_handle(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await tls_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    // A peer that closes without close_notify ends the stream all the same.
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    auto [ec, n] = co_await tls_.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }
  // Half-close at the transport: a close_notify exchange would race the reader.
  asio::awaitable<ErrorCode> shutdown() override { co_return co_await inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }

 private:
  // The context's verification callback points into the config.
  std::shared_ptr<const tls::TlsClientConfig> config_;
  std::shared_ptr<ProxyStream> inner_;
  ssl::context context_;
  ssl::stream<NextLayer> tls_;
};

// The handshake and the checks after it, for either kind of next layer.
template <typename NextLayer>
asio::awaitable<Result<ProxyStreamPtr>> tls_handshake(const TlsOptions& options,
                                                      std::unique_ptr<TlsClientStream<NextLayer>> out) {
  SSL* handle = out->native();
  if (auto prepared = tls::prepare_client_ssl(handle, options.server_name); !prepared.ok())
    co_return prepared.error();
  if (const std::string wire = alpn_wire(options.alpn); !wire.empty()) {
    SSL_set_alpn_protos(handle, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  auto [ec] = co_await out->tls().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    auto refused = tls::verification_failure(handle);
    co_return io_error(IoKind::Other, fmt::format("TLS handshake failed: {}", refused ? *refused : ec.message()));
  }
  if (options.expected_alpn) {
    auto selected = negotiated_alpn(*out);
    if (selected != options.expected_alpn)
      co_return io_error(IoKind::Other, alpn_mismatch(selected, *options.expected_alpn));
  }
  co_return ProxyStreamPtr(std::move(out));
}

}  // namespace

bool valid_server_name(std::string_view name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(name), ec);
  if (!ec) return true;
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return true;
}

std::string alpn_mismatch(const std::optional<std::string>& selected, std::string_view expected) {
  std::string chosen = "None";
  if (selected) {
    std::string bytes;
    for (unsigned char c : *selected) bytes += (bytes.empty() ? "" : ", ") + std::to_string(c);
    chosen = "Some([" + bytes + "])";
  }
  return fmt::format("unexpected alpn protocol: {}, expected: {}", chosen, debug_quoted(expected));
}

asio::awaitable<Result<ProxyStreamPtr>> tls_proxy_stream(const TlsOptions& options, ProxyStreamPtr stream) {
  if (!options.client_config) co_return io_error(IoKind::InvalidInput, "no TLS client configuration");
  if (!valid_server_name(options.server_name))
    co_return io_error(IoKind::InvalidInput, fmt::format("invalid TLS server name '{}'", options.server_name));
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<ProxyStream> inner(std::move(stream));
  if (auto* plain = dynamic_cast<SocketStream*>(inner.get())) {
    SocketLayer next(inner, plain->socket());
    auto out = std::make_unique<TlsClientStream<SocketLayer>>(inner, std::move(next), options.client_config);
    auto handshake = tls_handshake(options, std::move(out));
    co_return co_await std::move(handshake);
  }
  ProxyStreamAdapter next(inner, ex);
  auto out = std::make_unique<TlsClientStream<ProxyStreamAdapter>>(inner, std::move(next), options.client_config);
  auto handshake = tls_handshake(options, std::move(out));
  co_return co_await std::move(handshake);
}

std::optional<std::string> negotiated_alpn(const ProxyStream& stream) {
  const auto* tls = dynamic_cast<const TlsClientBase*>(&stream);
  if (!tls) return std::nullopt;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(tls->native(), &proto, &len);
  if (!proto || len == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto), len);
}

}  // namespace skarn::proxy::transport
