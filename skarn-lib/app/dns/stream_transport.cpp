// DNS over TCP and TLS: one connection, requests multiplexed by id.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <map>
#include <random>

#include "skarn-lib/app/dns/transport_support.h"
#include "skarn-lib/common/log.h"

namespace skarn::dns {

namespace {

// Each exchange() registers its request under a wire id, queues a frame and waits; write_loop
// sends the queue, and read_loop matches answers to requests and completes them. The members have
// no lock, so exchange() and both loops must not run at the same time on different threads.
class StreamTransport final : public DnsTransport, public std::enable_shared_from_this<StreamTransport> {
 public:
  StreamTransport(proxy::ProxyStreamPtr stream, asio::any_io_executor ex)
      : stream_(std::move(stream)), ex_(ex), end_(ex) {}

  // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
  // object. The running loop holds a reference, so the transport lives at least until reading
  // ends.
  void start() {
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->read_loop(); }, asio::detached);
  }

  asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override {
    // Once the reader has ended, nothing would complete a new request, so it is refused here.
    if (end_.ended()) co_return closed_error();
    // The connection's own id keeps concurrent requests apart even when
    // callers chose the same one; the caller's id comes back on the answer.
    const uint16_t caller_id = query.header.id;
    // The caller's id is kept if it is free. If two callers both use 7, the first goes out as 7
    // and the second gets a random unused id.
    uint16_t wire_id = caller_id;
    while (pending_.count(wire_id)) wire_id = static_cast<uint16_t>(rng_());
    query.header.id = wire_id;
    auto bytes = wire::encode_message(query);
    if (!bytes.ok()) co_return std::move(bytes).error();
    if (bytes->size() > 0xffff) co_return SkarnError::dns("DNS query longer than 65535 bytes");
    std::vector<uint8_t> frame;
    frame.reserve(bytes->size() + 2);
    // The length prefix is two bytes, high byte first: 300 bytes give 0x01 0x2C. This is why
    // longer messages than 0xffff are refused above.
    frame.push_back(static_cast<uint8_t>(bytes->size() >> 8));
    frame.push_back(static_cast<uint8_t>(bytes->size()));
    frame.insert(frame.end(), bytes->begin(), bytes->end());

    auto pending = std::make_shared<PendingRequest>(ex_);
    // Registered before the frame is queued, so an answer cannot arrive ahead of its entry. The
    // query is kept to check the answer against.
    pending_.emplace(wire_id, Entry{pending, query});
    writes_.push_back(std::move(frame));
    // One writer at a time, or frames could mix on the stream. The flag is set before the spawn,
    // so a request arriving before the loop runs only queues its frame.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ex_, [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
    }
    auto result = co_await pending->wait();
    // The reader may already have erased this entry and a newer request may have taken the id.
    // Comparing the pointers keeps that request's entry in place.
    if (auto it = pending_.find(wire_id); it != pending_.end() && it->second.pending == pending) pending_.erase(it);
    if (result.ok()) result->header.id = caller_id;
    co_return result;
  }

  bool alive() const override { return !end_.ended(); }

  asio::awaitable<void> stop() override {
    // Cancelling makes the reader's read fail; the reader then fails the waiting requests and
    // finishes end_, which is what the wait below is for.
    stream_->cancel();
    co_await end_.wait();
  }
  void close() override { stream_->cancel(); }

 private:
  struct Entry {
    std::shared_ptr<PendingRequest> pending;
    wire::Message query;
  };

  static SkarnError closed_error() { return connection_closed_error(); }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    std::vector<uint8_t> body;
    for (;;) {
      uint8_t len[2];
      auto r = co_await proxy::read_exact(*stream_, asio::buffer(len));
      if (!r.ok()) break;
      body.resize(std::size_t(len[0]) << 8 | len[1]);
      r = co_await proxy::read_exact(*stream_, asio::buffer(body));
      if (!r.ok()) break;
      auto answer = wire::decode_message(body);
      if (!answer.ok()) {
        log::debug("dns", "dropping an unreadable DNS answer: {}", answer.error());
        // The whole frame has been consumed, so the next read starts at a length prefix and the
        // connection stays usable.
        continue;
      }
      auto it = pending_.find(answer->header.id);
      // A matching id is not enough: the answer must also fit the query stored under it. Otherwise
      // the request goes on waiting for its real answer.
      if (it == pending_.end() || !answers_query(*answer, it->second.query)) {
        log::debug("dns", "dropping a DNS answer that matches no query (id {})", answer->header.id);
        continue;
      }
      it->second.pending->complete(std::move(answer).value());
      pending_.erase(it);
    }
    // Both ways out of the loop lead here. Waiting requests are failed and unsent frames dropped
    // before finish(), which marks the transport as ended and releases stop().
    for (auto& [id, entry] : pending_) entry.pending->complete(closed_error());
    pending_.clear();
    writes_.clear();
    end_.finish();
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    std::vector<uint8_t> batch;
    while (!writes_.empty() && !end_.ended()) {
      // Everything queued goes out in one write: one segment (one TLS
      // record) for a burst of queries instead of one each.
      batch.clear();
      for (auto& frame : writes_) batch.insert(batch.end(), frame.begin(), frame.end());
      // Cleared before the write, because exchange() may queue new frames while it is suspended
      // and clearing afterwards would lose them. The loop condition picks those up for the next
      // batch.
      writes_.clear();
      auto w = co_await proxy::write_all(*stream_, asio::buffer(batch));
      if (!w.ok()) {
        stream_->cancel();  // the reader ends and fails every request
        break;
      }
    }
    // There is no suspension between finding the queue empty and this line, so a frame queued
    // later sees the flag down and starts a new writer.
    writing_ = false;
  }

  proxy::ProxyStreamPtr stream_;
  asio::any_io_executor ex_;
  TaskEnd end_;
  std::map<uint16_t, Entry> pending_;
  std::deque<std::vector<uint8_t>> writes_;
  bool writing_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

asio::awaitable<DnsTransportPtr> start_stream_transport(proxy::ProxyStreamPtr stream) {
  auto ex = co_await asio::this_coro::executor;
  auto transport = std::make_shared<StreamTransport>(std::move(stream), ex);
  transport->start();
  co_return transport;
}

asio::awaitable<Result<DnsTransportPtr>> connect_tcp(DnsRuntimeProvider provider, asio::ip::udp::endpoint server) {
  auto stream = co_await provider.connect_tcp(server);
  if (!stream.ok()) co_return std::move(stream).error();
  co_return co_await start_stream_transport(std::move(stream).value());
}

asio::awaitable<Result<DnsTransportPtr>> connect_tls(DnsRuntimeProvider provider, asio::ip::udp::endpoint server,
                                                     std::string server_name,
                                                     std::shared_ptr<const tls::TlsClientConfig> config) {
  std::vector<std::string> alpn{"dot", "h2"};
  auto tls = co_await connect_tls_stream(provider, server, std::move(server_name), std::move(alpn), std::move(config));
  if (!tls.ok()) co_return std::move(tls).error();
  co_return co_await start_stream_transport(std::move(tls->stream));
}

}  // namespace skarn::dns
