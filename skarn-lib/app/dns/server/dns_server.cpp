#include "skarn-lib/app/dns/server/dns_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <vector>

#include "skarn-lib/app/dns/deadline.h"
#include "skarn-lib/app/dns/dns_handler.h"
#include "skarn-lib/app/dns/server/datagram_batch.h"
#include "skarn-lib/app/dns/server/doh3_listener.h"
#include "skarn-lib/app/dns/server/doh_connection.h"
#include "skarn-lib/app/dns/server/request_handler.h"
#include "skarn-lib/app/dns/server/tls_identity.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/tls/server_config.h"
#include "skarn-lib/common/log.h"

#include <unistd.h>

namespace skarn::dns::server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using wire::Message;

constexpr std::string_view kTarget = "skarn::app::dns";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPlainUdpLimit = 512;
// Datagrams answered in a row (in batches) before the UDP listener lets
// other work run.
constexpr std::size_t kUdpBurst = 64;
// Threads that may read one UDP listener's socket at once, when the host
// runs connection loops: the engine loop waits for datagrams, helpers on
// connection loops join in only while the batches read show a queue that
// keeps up with one reader.
constexpr std::size_t kUdpReaders = 4;
// A batch of this many datagrams wakes one more reader: the queue was that
// deep when read, so with the answering time the next read finds more
// waiting than one thread keeps up with. Fewer are left to one reader,
// whose batches then grow on their own.
constexpr std::size_t kUdpHelpAt = 8;
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(5);
// The ALPN protocol lists in wire form: one protocol each.
constexpr unsigned char kDotAlpn[] = {3, 'd', 'o', 't'};
constexpr unsigned char kDohAlpn[] = {2, 'h', '2'};

// One TLS listener: DoT, or DoH when `doh` is set (with its hostname check).
struct TlsListener {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ssl::context> tls;
  bool doh = false;
  std::optional<std::string> hostname;
};

// What goes back on UDP: the response when it fits the requester's payload
// size, else its header and question with the truncated flag, so the client
// asks again over TCP.
// `response` is the caller's to give up: a truncated answer is made of it.
Result<std::vector<std::uint8_t>> encode_for_udp(Message& response, const Message& request) {
  std::size_t limit = kPlainUdpLimit;
  if (request.edns) limit = std::max<std::size_t>(limit, request.edns->udp_payload);
  SKARN_TRY(auto bytes, wire::encode_message(response));
  if (bytes.size() <= limit) return bytes;
  response.header.truncated = true;
  response.answers.clear();
  response.authorities.clear();
  response.additionals.clear();
  return wire::encode_message(response);
}

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// The request's answer, or nothing (logged) for a request that fails.
asio::awaitable<std::optional<Message>> answer(DnsExchanger& exchanger, const Message& request,
                                               std::string_view protocol, const std::string& source) {
  auto response = co_await handle_request(exchanger, request, protocol, source);
  if (!response) {
    log::debug(kTarget, "dns request error: {}", response.error().display());
    co_return std::nullopt;
  }
  co_return std::move(response).value();
}

// Closes `socket` on its own executor once `token` is cancelled.
template <typename Socket>
runtime::CancellationToken::Registration close_on_cancel(const runtime::CancellationToken& token,
                                                         const std::shared_ptr<Socket>& socket) {
  std::weak_ptr<Socket> weak = socket;
  auto executor = socket->get_executor();
  return token.on_cancel([weak, executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  });
}

// Answers of one TCP or DoT connection on their way out: those ready, in
// the order they became ready, and how many are being answered or wait
// here. Used on the connection's strand only; the timers wake the writer
// (a frame is ready, or the reader is done) and the reader (room again).
struct ResponseQueue {
  explicit ResponseQueue(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()), room(executor, asio::steady_timer::time_point::max()) {}
  std::deque<std::vector<std::uint8_t>> frames;
  std::size_t outstanding = 0;
  bool reading = true;
  bool broken = false;    // nothing more is read or written
  bool idle_due = false;  // the idle timeout passed while answers were pending
  asio::steady_timer wake;
  asio::steady_timer room;
};

// At most this many answers of one connection are pending at once.
constexpr std::size_t kQueuedResponses = 4096;

// The readers of one UDP socket besides the one that waits for it: each
// holds a duplicate of the socket's descriptor for a connection loop of its
// own and reads it only when woken, until nothing is queued. The duplicate
// is no socket object of that loop (which would die with the loop, maybe
// before the server) and is not watched by its reactor while idle: every
// datagram would wake all loops that watch the socket.
struct UdpHelper {
  UdpHelper(asio::any_io_executor on, int duplicate)
      : loop(std::move(on)), fd(duplicate), batch(std::make_unique<DatagramBatch>()) {}
  ~UdpHelper() { close(); }
  UdpHelper(const UdpHelper&) = delete;
  UdpHelper& operator=(const UdpHelper&) = delete;
  // On `loop` only (the server's closing is posted there).
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  asio::any_io_executor loop;
  int fd;
  std::unique_ptr<DatagramBatch> batch;  // its own: touched only while busy
  std::atomic<bool> busy{false};
};
using UdpHelpers = std::vector<std::unique_ptr<UdpHelper>>;

// One UDP listener: the socket the engine loop waits on, and its helpers.
struct UdpListener {
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<UdpHelpers> helpers;
};

// Who reads in answer_queued: the listener's own socket (no helper), or a
// helper, which holds the socket only weakly (the socket belongs to the
// engine loop and is let go there).
struct UdpReader {
  std::weak_ptr<udp::socket> socket;
  std::shared_ptr<UdpHelpers> helpers;
  UdpHelper* helper = nullptr;
};

class Runner final : public ServerRunner, public std::enable_shared_from_this<Runner> {
 public:
  Runner(DnsExchangerPtr exchanger, runtime::CancellationToken token)
      : exchanger_(std::move(exchanger)), token_(std::move(token)) {}

  void add_udp(UdpListener listener) {
    registrations_.push_back(close_on_cancel(token_, listener.socket));
    for (auto& helper : *listener.helpers) {
      std::weak_ptr<UdpHelpers> weak = listener.helpers;
      UdpHelper* each = helper.get();
      registrations_.push_back(token_.on_cancel([weak, each, loop = helper->loop] {
        asio::post(loop, [weak, each] {
          if (auto alive = weak.lock()) each->close();
        });
      }));
    }
    udp_.push_back(std::move(listener));
  }
  void add_tcp(std::shared_ptr<tcp::acceptor> acceptor) {
    registrations_.push_back(close_on_cancel(token_, acceptor));
    tcp_.push_back(std::move(acceptor));
  }
  void add_tls(TlsListener listener) {
    registrations_.push_back(close_on_cancel(token_, listener.acceptor));
    tls_.push_back(std::move(listener));
  }
  void add_doh3(std::shared_ptr<Doh3Listener> listener) {
    std::weak_ptr<Doh3Listener> weak = listener;
    registrations_.push_back(token_.on_cancel([weak] {
      if (auto l = weak.lock()) l->close();
    }));
    doh3_.push_back(std::move(listener));
  }
  bool empty() const { return udp_.empty() && tcp_.empty() && tls_.empty() && doh3_.empty(); }

  asio::awaitable<Result<void>> run() override {
    log::info(kTarget, "starting DNS server");
    std::vector<std::function<asio::awaitable<Result<void>>()>> tasks;
    auto self = shared_from_this();
    for (auto& listener : udp_) tasks.push_back([self, listener] { return self->serve_udp(listener); });
    for (auto& acceptor : tcp_) tasks.push_back([self, acceptor] { return self->serve_tcp(acceptor); });
    for (auto& listener : tls_) tasks.push_back([self, &listener] { return self->serve_tls(listener); });
    for (auto& listener : doh3_)
      tasks.push_back([self, listener] { return listener->serve(self->exchanger_, self->token_); });
    auto served = co_await all_of(tasks, 0);
    if (!served) {
      std::string text = served.error().display();
      log::warn(kTarget, "dns server error: {}", text);
      co_return SkarnError::io(std::error_code(), fmt::format("dns server error: {}", text));
    }
    co_return Result<void>{};
  }

 private:
  // Waits for every task from `at` on; the first error among them wins.
  static asio::awaitable<Result<void>> all_of(
      const std::vector<std::function<asio::awaitable<Result<void>>()>>& tasks, std::size_t at) {
    if (at + 1 == tasks.size()) co_return co_await tasks[at]();
    auto [first, rest] = co_await (tasks[at]() && all_of(tasks, at + 1));
    if (!first) co_return first;
    co_return rest;
  }

  // A closed socket (the token) ends a listener cleanly; any other failure
  // of its socket ends it with that error.
  Result<void> ended(const boost::system::error_code& ec) const {
    if (token_.is_cancelled() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return {};
    }
    return SkarnError::io(ec);
  }

  // Reads whatever datagrams are queued without waiting, many per system
  // call, and answers each one that the exchanger has at hand (a cached
  // name, a fake address) in place, the batch's answers going out together;
  // only a request that must wait for an upstream gets a task of its own.
  // Waits for more once nothing is queued.
  asio::awaitable<Result<void>> serve_udp(UdpListener listener) {
    boost::system::error_code ec;
    listener.socket->non_blocking(true, ec);
    if (ec) co_return ended(ec);
    auto batch = std::make_unique<DatagramBatch>();
    // A named reader: a temporary in the co_await would be destroyed twice
    // by some compilers.
    const UdpReader reader{listener.socket, listener.helpers};
    for (;;) {
      const auto failed = co_await answer_queued(reader, *batch);
      if (failed) co_return ended(failed);
      auto [waited] = co_await listener.socket->async_wait(udp::socket::wait_read, kUseTuple);
      if (waited) co_return ended(waited);
    }
  }

  // Answers what is queued on the listener's socket, as its own reader or
  // as a helper, until nothing is; the error that ended the socket
  // otherwise. A deep batch (kUdpHelpAt or more) wakes one more reader, so
  // a queue that keeps up is shared while a shallow one is read by one
  // thread in batches as large as it makes them. A long burst gives the loop to other
  // work now and then.
  asio::awaitable<boost::system::error_code> answer_queued(UdpReader reader, DatagramBatch& batch) {
    std::optional<asio::any_io_executor> executor;
    if (reader.helper) {
      executor = reader.helper->loop;
    } else if (auto socket = reader.socket.lock()) {
      executor = socket->get_executor();
    } else {
      co_return boost::system::error_code(asio::error::bad_descriptor);
    }
    std::size_t burst = 0;
    boost::system::error_code ec;
    for (;;) {
      const int fd = reader.helper ? reader.helper->fd : own_descriptor(reader);
      const std::size_t count = batch.receive(fd, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) co_return boost::system::error_code();
      if (ec == asio::error::connection_refused || ec == asio::error::message_size ||
          ec == asio::error::interrupted) {
        continue;
      }
      if (ec) co_return ec;
      if (count >= kUdpHelpAt) wake_helper(reader);
      for (std::size_t slot = 0; slot < count; ++slot) answer_datagram(reader.socket, batch, slot);
      for (;;) {
        const auto sent = batch.send(fd);
        if (sent.dropped) log::debug(kTarget, "dns request error: {}", dns::query_failed(sent.dropped.message()).display());
        if (sent.all) break;
        // The send buffer is full: wait for it here, which also slows the reading.
        const auto waited = co_await wait_writable(reader);
        if (waited) co_return waited;
      }
      burst += count;
      if (burst >= kUdpBurst) {
        burst = 0;
        co_await asio::post(*executor, asio::use_awaitable);
      }
    }
  }

  // The listener's own descriptor; -1 once the socket is gone.
  static int own_descriptor(const UdpReader& reader) {
    auto socket = reader.socket.lock();
    return socket ? socket->native_handle() : -1;
  }

  // Until the socket takes datagrams again. A helper watches a duplicate
  // of its descriptor, on its own loop, for the while.
  static asio::awaitable<boost::system::error_code> wait_writable(const UdpReader& reader) {
    auto socket = reader.socket.lock();
    if (!socket) co_return boost::system::error_code(asio::error::bad_descriptor);
    if (!reader.helper) {
      auto [waited] = co_await socket->async_wait(udp::socket::wait_write, kUseTuple);
      co_return waited;
    }
    boost::system::error_code ec;
    const auto protocol = socket->local_endpoint(ec).protocol();
    socket.reset();  // not held by a helper while it waits
    if (ec) co_return ec;
    const int watched = reader.helper->fd < 0 ? -1 : ::dup(reader.helper->fd);
    if (watched < 0) co_return boost::system::error_code(asio::error::bad_descriptor);
    udp::socket watcher(reader.helper->loop);
    watcher.assign(protocol, watched, ec);
    if (ec) {
      ::close(watched);
      co_return ec;
    }
    auto [waited] = co_await watcher.async_wait(udp::socket::wait_write, kUseTuple);
    co_return waited;
  }

  // Sets one idle helper reading, if any is idle.
  void wake_helper(const UdpReader& reader) {
    for (auto& helper : *reader.helpers) {
      if (helper->busy.load(std::memory_order_relaxed) || helper->busy.exchange(true)) continue;
      asio::co_spawn(helper->loop, help_udp(UdpReader{reader.socket, reader.helpers, helper.get()}),
                     asio::detached);
      return;
    }
  }

  // A helper's turn: it reads until nothing is queued. A failed socket is
  // left to the listener's own reader, which ends the listener.
  asio::awaitable<void> help_udp(UdpReader reader) {
    auto socket = reader.socket.lock();
    if (!socket) {
      reader.helper->busy.store(false);
      co_return;
    }
    const auto engine = socket->get_executor();
    socket.reset();
    auto self = shared_from_this();
    co_await answer_queued(reader, *reader.helper->batch);
    reader.helper->busy.store(false);
    // The server may be let go here last: that happens on the engine loop,
    // which owns its sockets.
    asio::post(engine, [self = std::move(self)] {});
  }

  // One datagram of a batch: its answer queued on the batch when it is at
  // hand, else a task that waits for the upstream and sends it.
  void answer_datagram(const std::weak_ptr<udp::socket>& listener, DatagramBatch& batch, std::size_t slot) {
    const udp::endpoint& from = batch.sender(slot);
    auto request = wire::decode_message(batch.datagram(slot));
    if (!request) {
      log::debug(kTarget, "dropping undecodable dns request from {}: {}", endpoint_text(from.address(), from.port()),
                 request.error().display());
      return;
    }
    // The source is only ever shown in debug lines: not formatted per query otherwise.
    const std::string source =
        log::enabled(log::Level::Debug, kTarget) ? endpoint_text(from.address(), from.port()) : std::string();
    auto begun = begin_request(*exchanger_, *request, "UDP", source);
    std::optional<Result<Message>> done;
    if (auto* finished = std::get_if<Result<Message>>(&begun)) {
      done = std::move(*finished);
    } else if (auto now = exchanger_->exchange_now(std::get<Message>(begun))) {
      done = finish_request(*request, std::move(*now));
    }
    if (!done) {
      // Waits on the engine loop, whichever thread read it.
      if (auto socket = listener.lock()) {
        auto executor = socket->get_executor();
        asio::co_spawn(executor,
                       answer_udp(std::move(socket), std::move(request).value(), std::move(std::get<Message>(begun)),
                                  from),
                       asio::detached);
      }
      return;
    }
    if (auto bytes = udp_reply(*done, *request)) batch.reply(slot, std::move(*bytes));
  }

  // The datagram for a request's result; none (logged) for a failed one.
  // The result is used up (not copied) on the way.
  static std::optional<std::vector<std::uint8_t>> udp_reply(Result<Message>& response, const Message& request) {
    if (!response) {
      log::debug(kTarget, "dns request error: {}", response.error().display());
      return std::nullopt;
    }
    auto bytes = encode_for_udp(*response, request);
    if (!bytes) {
      log::debug(kTarget, "dns request error: {}", dns::query_failed(bytes.error().display()).display());
      return std::nullopt;
    }
    return std::move(bytes).value();
  }

  // A request that waits for an upstream.
  asio::awaitable<void> answer_udp(std::shared_ptr<udp::socket> socket, Message request, Message query,
                                   udp::endpoint from) {
    auto self = shared_from_this();
    auto exchanged = co_await exchanger_->exchange(std::move(query));
    auto finished = finish_request(request, std::move(exchanged));
    auto bytes = udp_reply(finished, request);
    if (!bytes) co_return;
    auto [ec, sent] = co_await socket->async_send_to(asio::buffer(*bytes), from, kUseTuple);
    if (ec) log::debug(kTarget, "dns request error: {}", dns::query_failed(ec.message()).display());
  }

  asio::awaitable<Result<void>> serve_tcp(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        continue;
      }
      if (ec) co_return ended(ec);
      auto connection = std::make_shared<tcp::socket>(std::move(socket));
      // A connection runs a reader, a writer and one task per request:
      // they share a strand.
      asio::co_spawn(asio::make_strand(acceptor->get_executor()), serve_connection(std::move(connection)),
                     asio::detached);
    }
  }

  asio::awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket) {
    auto self = shared_from_this();
    auto registration = close_on_cancel(token_, socket);
    co_await serve_messages(*socket, *socket, "TCP");
  }

  asio::awaitable<Result<void>> serve_tls(const TlsListener& listener) {
    auto acceptor = listener.acceptor;
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        continue;
      }
      if (ec) co_return ended(ec);
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *listener.tls);
      // A DoH connection runs several tasks (reader, writer, one per
      // stream) over one session: they share a strand.
      asio::co_spawn(asio::make_strand(acceptor->get_executor()),
                     serve_tls_connection(std::move(stream), listener), asio::detached);
    }
  }

  // `listener` is a copy: it holds the TLS context for the stream's life.
  asio::awaitable<void> serve_tls_connection(std::shared_ptr<ssl::stream<tcp::socket>> stream, TlsListener listener) {
    auto self = shared_from_this();
    std::shared_ptr<tcp::socket> lowest(stream, &stream->next_layer());
    auto registration = close_on_cancel(token_, lowest);
    {
      Deadline handshake(lowest->get_executor(), kTlsHandshakeTimeout, [lowest] {
        boost::system::error_code e;
        lowest->close(e);
      });
      auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, kUseTuple);
      if (ec) {
        log::debug(kTarget, "{} handshake failed: {}", listener.doh ? "DoH" : "DoT", ec.message());
        co_return;
      }
    }
    if (!listener.doh) {
      co_await serve_messages(*stream, *lowest, "DoT");
      co_return;
    }
    boost::system::error_code ignored;
    auto remote = lowest->remote_endpoint(ignored);
    co_await serve_doh_connection(stream, exchanger_, listener.hostname,
                                  endpoint_text(remote.address(), remote.port()));
  }

  // Length-prefixed messages, answered as they come: every request is
  // answered by a task of its own and its answer goes out as soon as it is
  // ready, so a slow upstream holds only its own answer, not those behind it
  // (responses carry their request's id). The reader stops taking requests
  // while kQueuedResponses are being answered or wait to be written. The
  // connection ends when the client closes it, stays silent for the idle
  // timeout with no answer pending, sends a message that does not decode,
  // or the server closes; answers still pending when the client only shut
  // its sending side are written first.
  template <typename Stream>
  asio::awaitable<void> serve_messages(Stream& stream, tcp::socket& socket, std::string_view protocol) {
    boost::system::error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    const std::string source = endpoint_text(remote.address(), remote.port());
    auto executor = co_await asio::this_coro::executor;
    auto queue = std::make_shared<ResponseQueue>(executor);
    auto reading = read_requests(stream, socket, protocol, source, queue);
    auto writing = write_responses(stream, socket, queue);
    auto both = std::move(reading) && std::move(writing);
    co_await std::move(both);
  }

  template <typename Stream>
  asio::awaitable<void> read_requests(Stream& stream, tcp::socket& socket, std::string_view protocol,
                                      std::string source, std::shared_ptr<ResponseQueue> queue) {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> body;
    for (;;) {
      while (queue->outstanding >= kQueuedResponses && !queue->broken) {
        co_await queue->room.async_wait(kUseTuple);
      }
      if (queue->broken) break;
      std::array<std::uint8_t, 2> length{};
      {
        Deadline idle(executor, kTcpIdleTimeout, [&socket, queue] {
          // With answers pending the connection is not idle: it closes
          // once the last of them is written (unless a request comes).
          if (queue->outstanding > 0) {
            queue->idle_due = true;
            return;
          }
          boost::system::error_code e;
          socket.close(e);
        });
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(length), kUseTuple);
        if (!ec) {
          body.resize(std::size_t(length[0]) << 8 | length[1]);
          auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), kUseTuple);
          ec = ec2;
        }
        if (ec) {
          // A client that only shut its sending side still gets what it asked.
          if (ec != asio::error::eof) queue->broken = true;
          break;
        }
      }
      queue->idle_due = false;
      auto request = wire::decode_message(body);
      if (!request) {
        log::debug(kTarget, "dropping undecodable dns request from {}: {}", source, request.error().display());
        queue->broken = true;
        break;
      }
      ++queue->outstanding;
      asio::co_spawn(executor, answer_into(queue, std::move(request).value(), protocol, source), asio::detached);
    }
    queue->reading = false;
    queue->wake.cancel();
  }

  // One request's answer, framed, onto the connection's queue; nothing for
  // a request that fails (the client retries on its own).
  asio::awaitable<void> answer_into(std::shared_ptr<ResponseQueue> queue, Message request,
                                    std::string_view protocol, std::string source) {
    auto self = shared_from_this();
    auto response = co_await answer(*exchanger_, request, protocol, source);
    std::optional<std::vector<std::uint8_t>> frame;
    if (response) {
      auto bytes = wire::encode_message(*response);
      if (!bytes || bytes->size() > 0xFFFF) {
        log::debug(kTarget, "dns request error: {}", dns::query_failed("response too large").display());
      } else {
        frame.emplace();
        frame->reserve(bytes->size() + 2);
        frame->push_back(std::uint8_t(bytes->size() >> 8));
        frame->push_back(std::uint8_t(bytes->size()));
        frame->insert(frame->end(), bytes->begin(), bytes->end());
      }
    }
    if (frame && !queue->broken) {
      queue->frames.push_back(std::move(*frame));
    } else {
      --queue->outstanding;
      queue->room.cancel();
    }
    queue->wake.cancel();
  }

  // Writes the queued answers, all that are ready in one write, until the
  // reader is done and nothing is pending, or a write fails.
  template <typename Stream>
  asio::awaitable<void> write_responses(Stream& stream, tcp::socket& socket, std::shared_ptr<ResponseQueue> queue) {
    std::vector<std::uint8_t> out;
    for (;;) {
      if (queue->broken || (!queue->reading && queue->outstanding == 0)) break;
      if (queue->frames.empty()) {
        if (queue->idle_due && queue->outstanding == 0) {
          boost::system::error_code e;
          socket.close(e);
          queue->broken = true;
          break;
        }
        co_await queue->wake.async_wait(kUseTuple);
        continue;
      }
      out.clear();
      const std::size_t count = queue->frames.size();
      for (auto& frame : queue->frames) out.insert(out.end(), frame.begin(), frame.end());
      queue->frames.clear();
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kUseTuple);
      queue->outstanding -= count;
      queue->room.cancel();
      if (ec) {
        log::debug(kTarget, "dns request error: {}", dns::query_failed(ec.message()).display());
        queue->broken = true;
        boost::system::error_code e;
        socket.close(e);
        break;
      }
    }
    queue->room.cancel();
  }

  DnsExchangerPtr exchanger_;
  runtime::CancellationToken token_;
  std::vector<UdpListener> udp_;
  std::vector<std::shared_ptr<tcp::acceptor>> tcp_;
  std::vector<TlsListener> tls_;
  std::vector<std::shared_ptr<Doh3Listener>> doh3_;
  std::vector<runtime::CancellationToken::Registration> registrations_;
};

Result<std::shared_ptr<udp::socket>> bind_udp(const asio::any_io_executor& executor, const config::SocketAddr& addr) {
  auto socket = std::make_shared<udp::socket>(executor);
  const udp::endpoint ep(addr.ip, addr.port);
  boost::system::error_code ec;
  socket->open(ep.protocol(), ec);
  if (!ec && addr.ip.is_v6()) socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket->bind(ep, ec);
  if (ec) return SkarnError::io(ec);
  return socket;
}

// The connection loops a UDP listener's helpers read on: up to
// kUdpReaders - 1 when the host runs such loops, none otherwise.
std::vector<asio::any_io_executor> udp_helper_loops() {
  std::vector<asio::any_io_executor> loops;
  if (!runtime::engine_loop()) return loops;
  for (std::size_t turn = 0; turn < 2 * kUdpReaders && loops.size() + 1 < kUdpReaders; ++turn) {
    auto next = runtime::next_connection_loop();
    if (!next) break;
    if (std::find(loops.begin(), loops.end(), *next) == loops.end()) loops.push_back(std::move(*next));
  }
  return loops;
}

// The socket on the listener's executor, and a duplicate of its descriptor
// for each helper; a duplicate the system refuses leaves one helper fewer.
Result<UdpListener> bind_udp_listener(const asio::any_io_executor& executor, const config::SocketAddr& addr) {
  SKARN_TRY(auto socket, bind_udp(executor, addr));
  auto helpers = std::make_shared<UdpHelpers>();
  for (auto& loop : udp_helper_loops()) {
    const int duplicate = ::dup(socket->native_handle());
    if (duplicate < 0) break;
    helpers->push_back(std::make_unique<UdpHelper>(std::move(loop), duplicate));
  }
  return UdpListener{std::move(socket), std::move(helpers)};
}

Result<std::shared_ptr<tcp::acceptor>> bind_tcp(const asio::any_io_executor& executor,
                                                const config::SocketAddr& addr) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  const tcp::endpoint ep(addr.ip, addr.port);
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.ip.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(1024, ec);
  if (ec) return SkarnError::io(ec);
  return acceptor;
}

// Selects the listener's protocol ("dot" or "h2", `arg` points at its wire
// form) when the client offers it; a client without ALPN is served as well.
int select_listener_protocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                             unsigned int in_len, void* arg) {
  const auto* wanted = static_cast<const unsigned char*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, wanted, wanted[0] + 1u, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<TlsListener> bind_tls(const asio::any_io_executor& executor, const config::DnsTlsListen& listen,
                             const std::filesystem::path& working_dir, bool doh) {
  SKARN_TRY(auto acceptor, bind_tcp(executor, listen.addr));
  SKARN_TRY(auto identity, listener_identity(listen.certificate, listen.key, working_dir, doh ? "DoH" : "DoT"));
  SKARN_TRY(auto native, tls::server_context(identity));
  SSL_CTX_set_alpn_select_cb(native.get(), select_listener_protocol,
                             const_cast<unsigned char*>(doh ? kDohAlpn : kDotAlpn));
  // asio owns the handle it is given: hand it a reference of its own.
  SSL_CTX_up_ref(native.get());
  auto context = std::make_shared<ssl::context>(native.get());
  return TlsListener{std::move(acceptor), std::move(context), doh, doh ? listen.hostname : std::nullopt};
}

}  // namespace

ServerRunnerPtr listen(asio::any_io_executor executor, const config::DnsListenSet& set, DnsExchangerPtr exchanger,
                       const std::filesystem::path& working_dir, runtime::CancellationToken token) {
  auto runner = std::make_shared<Runner>(std::move(exchanger), std::move(token));
  if (set.udp) {
    auto bound = bind_udp_listener(executor, *set.udp);
    if (!bound) {
      log::error(kTarget, "failed to listen UDP DNS server on {}: {}", set.udp->to_string(),
                 bound.error().display());
    } else {
      runner->add_udp(std::move(bound).value());
      log::info(kTarget, "UDP dns server listening on: {}", set.udp->to_string());
    }
  }
  if (set.tcp) {
    auto acceptor = bind_tcp(executor, *set.tcp);
    if (!acceptor) {
      log::error(kTarget, "failed to listen TCP DNS server on {}: {}", set.tcp->to_string(),
                 acceptor.error().display());
    } else {
      runner->add_tcp(std::move(acceptor).value());
      log::info(kTarget, "TCP dns server listening on: {}", set.tcp->to_string());
    }
  }
  if (set.doh) {
    auto bound = bind_tls(executor, *set.doh, working_dir, true);
    if (!bound) {
      log::error(kTarget, "failed to listen DoH server on {}: {}", set.doh->addr.to_string(), bound.error().display());
    } else {
      runner->add_tls(std::move(bound).value());
      log::info(kTarget, "DoH server listening on: {}", set.doh->addr.to_string());
    }
  }
  if (set.dot) {
    auto bound = bind_tls(executor, *set.dot, working_dir, false);
    if (!bound) {
      log::error(kTarget, "failed to listen DoT DNS server on {}: {}", set.dot->addr.to_string(),
                 bound.error().display());
    } else {
      runner->add_tls(std::move(bound).value());
      log::info(kTarget, "DoT dns server listening on: {}", set.dot->addr.to_string());
    }
  }
  if (set.doh3) {
    auto bound = Doh3Listener::bind(executor, *set.doh3, working_dir);
    if (!bound) {
      log::error(kTarget, "failed to listen DoH3 DNS server on {}: {}", set.doh3->addr.to_string(),
                 bound.error().display());
    } else {
      runner->add_doh3(std::move(bound).value());
      log::info(kTarget, "DoH3 dns server listening on: {}", set.doh3->addr.to_string());
    }
  }
  if (runner->empty()) return nullptr;
  return runner;
}

}  // namespace skarn::dns::server
