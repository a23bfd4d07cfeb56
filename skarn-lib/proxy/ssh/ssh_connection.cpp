#include "skarn-lib/proxy/ssh/ssh_connection.h"

#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/proxy/net/socket_helpers.h"

namespace skarn::proxy::ssh {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kSshConnectionLog = "skarn::proxy::ssh";
// The most one write hands to libssh; it cuts it into packets itself.
constexpr std::size_t kMaxWrite = 256 * 1024;

Result<std::vector<asio::ip::address>> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return io_error(IoKind::Other, fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  std::vector<asio::ip::address> out;
  for (auto* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(v6->sin6_addr.s6_addr, v6->sin6_addr.s6_addr + 16, bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes, v6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return io_error(IoKind::Other, fmt::format("no address for {}", host));
  return out;
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> dial_server(const ConnectionSettings& settings) {
  if (auto ip = session::SocksAddr::try_from_host_port(settings.server, settings.port); ip.ok() && ip->try_to_ip()) {
    co_return co_await net::new_tcp_stream(session::SocketAddr(*ip->try_to_ip(), settings.port), settings.iface);
  }
  auto resolve = [host = settings.server] { return lookup(host); };
  auto addresses = co_await runtime::run_blocking(std::move(resolve));
  if (!addresses.ok()) co_return std::move(addresses).error();
  std::optional<SkarnError> last;
  for (const auto& ip : *addresses) {
    auto socket = co_await net::new_tcp_stream(session::SocketAddr(ip, settings.port), settings.iface);
    if (socket.ok()) co_return socket;
    last = std::move(socket).error();
  }
  co_return std::move(*last);
}

namespace {

// The libssh session for `fd` (which it owns and closes): non-blocking, no
// configuration files, the configured host-key algorithms.
ssh_session new_session(int fd, const ConnectionSettings& settings) {
  ssh_session s = ssh_new();
  if (!s) return nullptr;
  const int port = settings.port;
  const bool no = false;
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_options_set(s, SSH_OPTIONS_HOST, settings.server.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, settings.username.c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  if (settings.host_key_algorithms && !settings.host_key_algorithms->empty()) {
    const auto list = host_key_algorithm_list(*settings.host_key_algorithms);
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str());
  }
  ssh_set_blocking(s, 0);
  return s;
}

}  // namespace

SkarnError cancelled() {
  return SkarnError::io(std::make_error_code(std::errc::operation_canceled), "ssh connect cancelled");
}

std::string host_key_algorithm_list(const std::vector<HostKeyAlgorithm>& algorithms) {
  std::string out;
  for (auto a : algorithms) {
    if (!out.empty()) out += ',';
    switch (a) {
      case HostKeyAlgorithm::Ed25519: out += "ssh-ed25519"; break;
      case HostKeyAlgorithm::EcdsaP256: out += "ecdsa-sha2-nistp256"; break;
      case HostKeyAlgorithm::EcdsaP384: out += "ecdsa-sha2-nistp384"; break;
      case HostKeyAlgorithm::EcdsaP521: out += "ecdsa-sha2-nistp521"; break;
    }
  }
  return out;
}

SshConnection::SshConnection(asio::ip::tcp::socket socket, ssh_session session, ConnectionSettings settings)
    : socket_(std::move(socket)),
      session_(session),
      settings_(std::move(settings)),
      keepalive_timer_(socket_.get_executor()) {
  ssh_set_counters(session_, &counter_, nullptr);
}

SshConnection::~SshConnection() { close(); }

asio::awaitable<Result<std::shared_ptr<SshConnection>>> SshConnection::connect(ConnectionSettings settings) {
  auto socket = co_await dial_server(settings);
  if (!socket.ok()) co_return std::move(socket).error();
  const int fd = ::dup(socket->native_handle());
  if (fd < 0) co_return SkarnError::io_errno(errno, "dup");
  ssh_session s = new_session(fd, settings);
  if (!s) {
    ::close(fd);
    co_return io_error(IoKind::Other, "ssh session could not be created");
  }
  std::shared_ptr<SshConnection> conn(new SshConnection(std::move(socket).value(), s, std::move(settings)));
  auto handshake = [&] { return ssh_connect(s); };
  auto rc = co_await conn->drive(handshake, SSH_AGAIN);
  if (!rc) co_return cancelled();
  if (*rc != SSH_OK) co_return io_error(IoKind::Other, conn->last_error());
  co_return conn;
}

std::string SshConnection::last_error() const {
  const char* text = session_ ? ssh_get_error(session_) : nullptr;
  return text && *text ? text : "ssh connection failed";
}

asio::awaitable<bool> SshConnection::caller_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> SshConnection::wait_for_socket() {
  if (closed_) co_return;
  ++waiters_;
  // A one-byte peek, not a readiness wait: Asio tries it at once, so bytes
  // that libssh left in the kernel (it reads one small buffer per call),
  // or whose readiness event the reactor consumed meanwhile, end the wait
  // straight away instead of hanging until more arrive.
  // MSG_DONTWAIT: libssh switches the shared file description to blocking
  // mode once connected.
  auto readable = [this] {
    return socket_.async_receive(asio::buffer(peek_), MSG_PEEK | MSG_DONTWAIT, asio::as_tuple(asio::use_awaitable));
  };
  if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) {
    // Room checked after the wait is registered: an edge that came before
    // (and that another thread's reactor run may have taken) is not lost.
    auto writable = [this]() -> asio::awaitable<void> {
      auto start = [this](auto handler) {
        socket_.async_wait(asio::ip::tcp::socket::wait_write, std::move(handler));
        pollfd room{socket_.native_handle(), POLLOUT, 0};
        if (::poll(&room, 1, 0) > 0) wake_all();
      };
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await asio::async_initiate<decltype(token), void(ErrorCode)>(start, token);
    };
    co_await (readable() || writable());
  } else {
    co_await readable();
  }
  --waiters_;
}

void SshConnection::acknowledge_now() {
  const int on = 1;
  // Best effort: without it the acknowledgement only comes later.
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void SshConnection::wake_waiters() {
  if (waiters_ > 0) wake_all();
}

void SshConnection::wake_all() {
  ErrorCode ignored;
  socket_.cancel(ignored);
}

void SshConnection::cancel_waits() {
  ++cancel_epoch_;
  wake_waiters();
}

void SshConnection::close() {
  if (closed_) return;
  closed_ = true;
  keepalive_timer_.cancel();
  if (channel_) ssh_channel_free(channel_);
  channel_ = nullptr;
  if (session_) {
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  session_ = nullptr;
  ErrorCode ignored;
  socket_.close(ignored);
}

asio::awaitable<void> SshConnection::keepalive_loop(std::shared_ptr<SshConnection> self) {
  auto last_in = self->counter_.in_bytes;
  int unanswered = 0;
  auto take_in = [&self] { return ssh_blocking_flush(self->session_, 0); };
  // Two calls: the first only clears the state a reply left behind.
  auto ask = [&self] {
    ssh_send_keepalive(self->session_);
    return ssh_send_keepalive(self->session_);
  };
  for (;;) {
    self->keepalive_timer_.expires_after(self->settings_.keepalive_interval);
    auto [ec] = co_await self->keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->closed_) co_return;
    // Takes in what arrived meanwhile, so a reply counts while nobody reads.
    self->call(take_in);
    if (self->counter_.in_bytes != last_in) {
      last_in = self->counter_.in_bytes;
      unanswered = 0;
      continue;
    }
    if (unanswered >= self->settings_.keepalive_max_unanswered) {
      log::debug(kSshConnectionLog, "ssh server {}:{} answered none of {} keep-alives, closing", self->settings_.server,
                 self->settings_.port, unanswered);
      self->timed_out_ = true;
      ::shutdown(self->socket_.native_handle(), SHUT_RDWR);
      self->wake_waiters();
      co_return;
    }
    self->call(ask);
    ++unanswered;
  }
}

// The channel as a byte stream; it owns the connection, which ends with it.
class ChannelStream final : public ProxyStream {
 public:
  explicit ChannelStream(std::shared_ptr<SshConnection> conn) : conn_(std::move(conn)) {}
  ~ChannelStream() override { conn_->close(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    const auto epoch = conn_->cancel_epoch_;
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), UINT32_MAX));
    auto take = [&] { return ssh_channel_read_nonblocking(conn_->channel_, buffer.data(), size, 0); };
    for (;;) {
      if (conn_->timed_out_) co_return IoResult{asio::error::timed_out, 0};
      if (conn_->closed_) co_return IoResult{asio::error::operation_aborted, 0};
      const auto taken_in = conn_->counter_.in_bytes;
      const int n = conn_->call(take);
      if (n > 0) co_return IoResult{{}, fill(buffer, static_cast<std::size_t>(n))};
      if (n == SSH_EOF) co_return IoResult{asio::error::eof, 0};
      if (n == SSH_ERROR) {
        if (conn_->timed_out_) co_return IoResult{asio::error::timed_out, 0};
        log::debug(kSshConnectionLog, "ssh channel read failed: {}", conn_->last_error());
        co_return IoResult{asio::error::connection_reset, 0};
      }
      if (ssh_channel_is_eof(conn_->channel_) || ssh_channel_is_closed(conn_->channel_)) {
        co_return IoResult{asio::error::eof, 0};
      }
      // libssh took bytes in without completing a packet: ask again at once.
      if (conn_->counter_.in_bytes != taken_in) continue;
      co_await conn_->wait_for_socket();
      if (conn_->cancel_epoch_ != epoch) co_return IoResult{asio::error::operation_aborted, 0};
    }
  }

  // After a read took `got` bytes: what else libssh has or can take in
  // without waiting, up to the buffer's end. libssh hands out one packet
  // (at most 32 KiB) per call and takes in 4 KiB per call, so a relay that
  // passed every packet on by itself made one write downstream per packet.
  std::size_t fill(asio::mutable_buffer buffer, std::size_t got) {
    auto* base = static_cast<char*>(buffer.data());
    while (got < buffer.size()) {
      const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size() - got, UINT32_MAX));
      const auto taken_in = conn_->counter_.in_bytes;
      auto more = [&] { return ssh_channel_read_nonblocking(conn_->channel_, base + got, room, 0); };
      const int n = conn_->call(more);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // Nothing complete yet: go on only while the socket still gives.
      if (n == 0 && conn_->counter_.in_bytes != taken_in) continue;
      break;  // nothing more now, or the end or an error, which the next read reports
    }
    return got;
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    if (shut_) co_return IoResult{asio::error::broken_pipe, 0};
    const auto epoch = conn_->cancel_epoch_;
    const auto size = static_cast<std::uint32_t>(std::min(buffer.size(), kMaxWrite));
    auto flush = [&] { return ssh_blocking_flush(conn_->session_, 0); };
    auto put = [&] { return ssh_channel_write(conn_->channel_, buffer.data(), size); };
    for (;;) {
      if (conn_->timed_out_) co_return IoResult{asio::error::timed_out, 0};
      if (conn_->closed_) co_return IoResult{asio::error::operation_aborted, 0};
      if (ssh_channel_is_closed(conn_->channel_)) co_return IoResult{asio::error::broken_pipe, 0};
      // Output libssh could not pass on yet goes first: the kernel's buffer
      // is the queue, libssh's own stays short.
      const int flushed = conn_->call(flush);
      if (flushed == SSH_ERROR) co_return failed_write();
      if (flushed == SSH_OK) {
        const int n = conn_->call(put);
        if (n > 0) co_return IoResult{{}, static_cast<std::size_t>(n)};
        if (n < 0) co_return failed_write();
        // 0: the server's window is used up until it sends an adjustment.
      }
      co_await conn_->wait_for_socket();
      if (conn_->cancel_epoch_ != epoch) co_return IoResult{asio::error::operation_aborted, 0};
    }
  }

  asio::awaitable<ErrorCode> shutdown() override {
    if (shut_) co_return ErrorCode{};
    shut_ = true;
    if (conn_->closed_) co_return asio::error::operation_aborted;
    if (ssh_channel_is_closed(conn_->channel_)) co_return ErrorCode{};
    const auto epoch = conn_->cancel_epoch_;
    auto eof = [&] { return ssh_channel_send_eof(conn_->channel_); };
    if (conn_->call(eof) == SSH_ERROR) co_return failed_write().ec;
    // Nothing may stay behind in libssh once the writer goes quiet.
    auto flush = [&] { return ssh_blocking_flush(conn_->session_, 0); };
    for (;;) {
      const int rc = conn_->call(flush);
      if (rc == SSH_OK) co_return ErrorCode{};
      if (rc == SSH_ERROR) co_return failed_write().ec;
      co_await conn_->wait_for_socket();
      if (conn_->cancel_epoch_ != epoch) co_return asio::error::operation_aborted;
      if (conn_->closed_ || conn_->timed_out_) co_return asio::error::broken_pipe;
    }
  }

  void cancel() override { conn_->cancel_waits(); }

 private:
  IoResult failed_write() {
    if (conn_->timed_out_) return IoResult{asio::error::timed_out, 0};
    log::debug(kSshConnectionLog, "ssh channel write failed: {}", conn_->last_error());
    return IoResult{asio::error::broken_pipe, 0};
  }

  std::shared_ptr<SshConnection> conn_;
  bool shut_ = false;
};

asio::awaitable<Result<ProxyStreamPtr>> SshConnection::open_direct_tcpip(std::string host, std::uint16_t port) {
  channel_ = ssh_channel_new(session_);
  if (!channel_) co_return io_error(IoKind::Other, last_error());
  auto open = [&] { return ssh_channel_open_forward(channel_, host.c_str(), port, "0.0.0.0", 0); };
  auto rc = co_await drive(open, SSH_AGAIN);
  if (!rc) co_return cancelled();
  if (*rc != SSH_OK) co_return io_error(IoKind::Other, last_error());
  asio::co_spawn(socket_.get_executor(), keepalive_loop(shared_from_this()), asio::detached);
  co_return std::make_unique<ChannelStream>(shared_from_this());
}

}  // namespace skarn::proxy::ssh
