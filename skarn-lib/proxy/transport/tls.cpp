#include "skarn-lib/proxy/transport/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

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

// Client sessions kept for resumption, the latest one per server name. The
// cache lives in the shared context's extra data, so it goes with the
// configuration: a session is only ever resumed under the configuration
// (roots, pins, verification switch) that verified it, and for the name it
// was verified for.
struct TlsSessionCache {
  static constexpr std::size_t kMaxNames = 256;
  std::mutex mutex;
  std::map<std::string, SSL_SESSION*> sessions;  // one reference each

  ~TlsSessionCache() {
    for (auto& [name, session] : sessions) SSL_SESSION_free(session);
  }
};

void free_session_cache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TlsSessionCache*>(ptr);
}
void free_session_name(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int session_cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_cache);
  return index;
}

int session_name_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_name);
  return index;
}

// The server sent a session (with TLS 1.3 after the handshake); keep it.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  const auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, session_name_index()));
  auto* cache = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), session_cache_index()));
  if (!name || !cache) return 0;
  std::lock_guard lock(cache->mutex);
  auto found = cache->sessions.find(*name);
  if (found != cache->sessions.end()) {
    SSL_SESSION_free(found->second);
    found->second = session;
  } else {
    if (cache->sessions.size() >= TlsSessionCache::kMaxNames) {
      SSL_SESSION_free(cache->sessions.begin()->second);
      cache->sessions.erase(cache->sessions.begin());
    }
    cache->sessions.emplace(*name, session);
  }
  return 1;  // the cache holds the reference now
}

// The context's cache, set up on the context's first connection.
TlsSessionCache& session_cache(SSL_CTX* ctx) {
  static std::mutex setup;
  std::lock_guard lock(setup);
  auto* cache = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(ctx, session_cache_index()));
  if (!cache) {
    cache = new TlsSessionCache;
    SSL_CTX_set_ex_data(ctx, session_cache_index(), cache);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  }
  return *cache;
}

// Offers the session kept for `name`, and marks the connection so that the
// sessions it receives are kept under that name.
void offer_kept_session(SSL* ssl, const std::string& name) {
  auto& cache = session_cache(SSL_get_SSL_CTX(ssl));
  SSL_set_ex_data(ssl, session_name_index(), new std::string(name));
  std::lock_guard lock(cache.mutex);
  auto found = cache.sessions.find(name);
  if (found != cache.sessions.end()) SSL_set_session(ssl, found->second);
}

// Called before the connection is freed. It ends with a half-close of the
// transport, never with a close_notify of ours, and OpenSSL takes a
// connection freed without one for a broken one and stops its latest
// session from being resumed; a fatal error has already done that itself.
void keep_session_resumable(SSL* ssl) {
  if (ssl) SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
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
  ~TlsClientStream() override { keep_session_resumable(native()); }

  SSL* native() const override { return const_cast<ssl::stream<NextLayer>&>(tls_).native_handle(); }

  asio::awaitable<proxy::ErrorCode> handshake() {
    auto [ec] = co_await tls_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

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

// Where OpenSSL puts the records it writes: appended to the stream's
// pending output, which the stream sends itself.
int pending_output_write(BIO* bio, const char* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(BIO_get_data(bio));
  out->insert(out->end(), data, data + size);
  return size;
}
long pending_output_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
int pending_output_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}
BIO* pending_output_bio(std::vector<unsigned char>& out) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pending output");
    BIO_meth_set_write(m, pending_output_write);
    BIO_meth_set_ctrl(m, pending_output_ctrl);
    BIO_meth_set_create(m, pending_output_create);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, &out);
  return bio;
}

proxy::ErrorCode ssl_failure(int code) {
  if (code == SSL_ERROR_SYSCALL && errno != 0) return {errno, boost::system::system_category()};
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (queued == 0) return asio::error::connection_reset;
  return {static_cast<int>(queued), asio::error::get_ssl_category()};
}

// TLS straight on a plain socket. OpenSSL reads the descriptor itself,
// ahead into a buffer of kReadAhead bytes, so one read takes in every
// record that has arrived and one read_some hands over as many of them as
// fit; the records a write makes gather in memory and leave with one send.
// (asio's TLS stream moves one record per system call each way, which
// showed as the cost of TLS relays.) Buffers are released while idle.
class SocketTlsStream final : public TlsClientBase {
 public:
  static constexpr std::size_t kReadAhead = 64 * 1024 + 1024;
  static constexpr std::size_t kMaxWrite = 64 * 1024;

  SocketTlsStream(std::shared_ptr<ProxyStream> inner, asio::ip::tcp::socket& socket,
                  std::shared_ptr<const tls::TlsClientConfig> config)
      : config_(std::move(config)), inner_(std::move(inner)), socket_(&socket), ssl_(SSL_new(config_->ctx())) {}
  ~SocketTlsStream() override {
    keep_session_resumable(ssl_);
    SSL_free(ssl_);
  }

  // Ties the connection to the socket; false when OpenSSL could not.
  bool attach() {
    if (!ssl_) return false;
    proxy::ErrorCode ec;
    socket_->non_blocking(true, ec);
    if (ec) return false;
    BIO* in = BIO_new_socket(socket_->native_handle(), BIO_NOCLOSE);
    BIO* out = pending_output_bio(out_);
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      return false;
    }
    SSL_set0_rbio(ssl_, in);
    SSL_set0_wbio(ssl_, out);
    SSL_set_connect_state(ssl_);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAhead);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    // A peer that closes without close_notify ends the stream all the same.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return true;
  }

  SSL* native() const override { return ssl_; }

  asio::awaitable<proxy::ErrorCode> handshake() {
    for (;;) {
      ERR_clear_error();
      const int done = SSL_do_handshake(ssl_);
      const int code = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, done);
      const proxy::ErrorCode failure =
          code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ ? proxy::ErrorCode{} : ssl_failure(code);
      // What the step wrote goes out first (an alert too).
      auto sent = co_await send_pending();
      if (failure) co_return failure;
      if (sent || code == SSL_ERROR_NONE) co_return sent;
      if (auto ec = co_await wait(asio::ip::tcp::socket::wait_read)) co_return ec;
    }
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    auto* at = static_cast<unsigned char*>(buffer.data());
    for (;;) {
      std::size_t got = 0;
      int code = SSL_ERROR_NONE;
      proxy::ErrorCode failure;
      ERR_clear_error();
      while (got < buffer.size()) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, at + got, buffer.size() - got, &n) == 1) {
          got += n;
          continue;
        }
        code = SSL_get_error(ssl_, 0);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_ZERO_RETURN) failure = ssl_failure(code);
        break;
      }
      // Reading may answer the peer (a key update): that goes out with
      // the next write, or now when no write is under way.
      if (!out_.empty() && !writing_) send_now();
      if (got > 0) co_return IoResult{{}, got};
      if (code == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
      if (failure) co_return IoResult{failure, 0};
      if (auto ec = co_await wait(asio::ip::tcp::socket::wait_read)) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    const asio::const_buffer one[] = {buffer};
    co_return co_await write_some_vectored(one);
  }

  asio::awaitable<IoResult> write_some_vectored(std::span<const asio::const_buffer> buffers) override {
    std::size_t taken = 0;
    ERR_clear_error();
    for (const auto& b : buffers) {
      const std::size_t size = std::min(b.size(), kMaxWrite - taken);
      if (size == 0) continue;
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, b.data(), size, &n) != 1) {
        const int code = SSL_get_error(ssl_, 0);
        if (taken > 0) break;
        co_return IoResult{ssl_failure(code), 0};
      }
      taken += n;
      if (taken == kMaxWrite) break;
    }
    auto sent = co_await send_pending();
    co_return IoResult{sent, sent ? 0 : taken};
  }

  // Half-close at the transport: a close_notify exchange would race the reader.
  asio::awaitable<ErrorCode> shutdown() override { co_return co_await inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }

 private:
  asio::awaitable<proxy::ErrorCode> wait(asio::ip::tcp::socket::wait_type what) {
    auto [ec] = co_await socket_->async_wait(what, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Sends what is pending without waiting: would_block when the socket is
  // full.
  proxy::ErrorCode send_now() {
    while (sent_ < out_.size()) {
      const ssize_t n = ::send(socket_->native_handle(), out_.data() + sent_, out_.size() - sent_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return {errno, boost::system::system_category()};
      }
      sent_ += static_cast<std::size_t>(n);
    }
    release_output();
    return {};
  }

  // Sends everything pending, waiting for room as needed. What the reader
  // adds meanwhile goes out too.
  asio::awaitable<proxy::ErrorCode> send_pending() {
    writing_ = true;
    proxy::ErrorCode ec;
    for (;;) {
      ec = send_now();
      if (ec != asio::error::would_block) break;
      ec = co_await wait(asio::ip::tcp::socket::wait_write);
      if (ec) break;
    }
    writing_ = false;
    co_return ec;
  }

  void release_output() {
    sent_ = 0;
    out_.clear();
    if (out_.capacity() > kReadAhead) out_.shrink_to_fit();
  }

  // The context's verification callback points into the config.
  std::shared_ptr<const tls::TlsClientConfig> config_;
  std::shared_ptr<ProxyStream> inner_;
  asio::ip::tcp::socket* socket_;
  SSL* ssl_;
  std::vector<unsigned char> out_;
  std::size_t sent_ = 0;
  bool writing_ = false;
};

// The handshake and the checks after it, for either kind of stream.
template <typename Stream>
asio::awaitable<Result<ProxyStreamPtr>> tls_handshake(const TlsOptions& options, std::unique_ptr<Stream> out) {
  SSL* handle = out->native();
  if (auto prepared = tls::prepare_client_ssl(handle, options.server_name); !prepared.ok())
    co_return prepared.error();
  offer_kept_session(handle, options.server_name);
  if (const std::string wire = alpn_wire(options.alpn); !wire.empty()) {
    SSL_set_alpn_protos(handle, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  auto handshaking = out->handshake();
  const proxy::ErrorCode ec = co_await std::move(handshaking);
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
    auto out = std::make_unique<SocketTlsStream>(inner, plain->socket(), options.client_config);
    if (!out->attach()) co_return io_error(IoKind::Other, "TLS handshake failed: cannot set up the connection");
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

bool session_resumed(const ProxyStream& stream) {
  const auto* tls = dynamic_cast<const TlsClientBase*>(&stream);
  return tls && SSL_session_reused(tls->native()) == 1;
}

}  // namespace skarn::proxy::transport
