#include "skarn-lib/proxy/socks/tls_wrap.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "skarn-lib/proxy/stream_adapter.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::socks {

namespace ssl = boost::asio::ssl;

namespace {

ssl::context shared_context(SSL_CTX* ctx) {
  // asio owns the handle it is given: hand it a reference of its own.
  SSL_CTX_up_ref(ctx);
  return ssl::context(ctx);
}

class TlsClientStream final : public ProxyStream {
 public:
  TlsClientStream(std::shared_ptr<ProxyStream> inner, asio::any_io_executor ex, SSL_CTX* ctx)
      : inner_(inner), context_(shared_context(ctx)), tls_(proxy::ProxyStreamAdapter(inner, ex), context_) {}

  ssl::stream<proxy::ProxyStreamAdapter>& tls() { return tls_; }
  const SSL* native() const { return const_cast<ssl::stream<proxy::ProxyStreamAdapter>&>(tls_).native_handle(); }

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
  std::shared_ptr<ProxyStream> inner_;
  ssl::context context_;
  ssl::stream<proxy::ProxyStreamAdapter> tls_;
};

}  // namespace

asio::awaitable<Result<ProxyStreamPtr>> wrap_tls(ProxyStreamPtr stream, const transport::Transport& tls) {
  const auto* opts = std::get_if<transport::TlsOptions>(&tls);
  if (!opts || !opts->client_config)
    co_return io_error(IoKind::InvalidInput, "unsupported transport for a proxy server connection");
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_unique<TlsClientStream>(std::shared_ptr<ProxyStream>(std::move(stream)), ex,
                                               opts->client_config->ctx());
  SSL* handle = out->tls().native_handle();
  if (auto prepared = tls::prepare_client_ssl(handle, opts->server_name); !prepared.ok())
    co_return prepared.error();
  if (!opts->alpn.empty()) {
    std::string wire;
    for (const auto& p : opts->alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(handle, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  auto [ec] = co_await out->tls().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    auto refused = tls::verification_failure(handle);
    co_return io_error(IoKind::Other, fmt::format("TLS handshake failed: {}", refused ? *refused : ec.message()));
  }
  co_return ProxyStreamPtr(std::move(out));
}

std::string negotiated_alpn(const ProxyStream& stream) {
  const auto* tls = dynamic_cast<const TlsClientStream*>(&stream);
  if (!tls) return {};
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(tls->native(), &proto, &len);
  if (!proto) return {};
  return std::string(reinterpret_cast<const char*>(proto), len);
}

asio::awaitable<Result<ProxyStreamPtr>> dial_proxy_server(RemoteConnectorPtr connector, dns::DnsResolverPtr resolver,
                                                          std::string server, std::uint16_t port,
                                                          std::optional<session::OutboundInterface> iface,
                                                          const std::optional<transport::Transport>& tls) {
  auto stream = co_await connector->connect_stream(std::move(resolver), std::move(server), port, std::move(iface));
  if (!stream.ok() || !tls) co_return std::move(stream);
  ProxyStreamPtr plain = std::move(stream).value();
  co_return co_await wrap_tls(std::move(plain), *tls);
}

}  // namespace skarn::proxy::socks
