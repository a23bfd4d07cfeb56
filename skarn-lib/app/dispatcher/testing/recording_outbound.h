/*
 * Stands in for a real outbound in tests: connecting always succeeds, and what arrives is kept for
 * inspection. connect_stream() stores the destination and returns a Sink whose writes append to
 * the same Seen. The handler and its sinks share ownership of that record, so it outlives
 * whichever goes first. Reads stay pending until cancel().
 */
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::app::dispatcher::testing {

namespace asio = boost::asio;

// An outbound that records what it is asked to connect to and every byte
// written to it; it never answers.
class RecordingHandler final : public proxy::PlainOutboundHandler {
 public:
  // What the handler saw; `changed` is notified after each change, so a
  // test can wait for what it expects under `mutex`.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<session::SocksAddr> destination;
    // Streams from one handler all append here in the order of their writes, with nothing to tell
    // them apart.
    std::vector<std::uint8_t> bytes;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  class Sink final : public proxy::ProxyStream {
   public:
    Sink(std::shared_ptr<Seen> s, asio::any_io_executor ex) : seen_(std::move(s)), timer_(ex) {}
    asio::awaitable<proxy::IoResult> read_some(asio::mutable_buffer) override {
      // A deadline at the end of time leaves cancel() as the way to finish the wait. as_tuple
      // delivers the cancellation as a value instead of an exception, and the read then reports
      // operation_aborted with no bytes.
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return proxy::IoResult{asio::error::operation_aborted, 0};
    }
    asio::awaitable<proxy::IoResult> write_some(asio::const_buffer b) override {
      {
        // The lock ends with this block, before the notification, so a woken test can take the
        // mutex at once.
        std::lock_guard lock(seen_->mutex);
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        seen_->bytes.insert(seen_->bytes.end(), p, p + b.size());
      }
      seen_->changed.notify_all();
      // The whole buffer counts as written, so callers never see a short write here.
      co_return proxy::IoResult{{}, b.size()};
    }
    asio::awaitable<proxy::ErrorCode> shutdown() override { co_return proxy::ErrorCode{}; }
    // Only a read already waiting is ended; a later read sets the timer again and waits anew.
    void cancel() override { timer_.cancel(); }

   private:
    std::shared_ptr<Seen> seen_;
    asio::steady_timer timer_;
  };

  std::string debug_string() const override { return "Recording"; }
  std::string name() const override { return "CAPTURE"; }
  proxy::OutboundType proto() const override { return proxy::OutboundType::Http; }
  asio::awaitable<bool> support_udp() override { co_return false; }
  // The resolver is ignored, so a domain destination is recorded as a name. A second connect
  // replaces the destination, while earlier bytes stay.
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session& s,
                                                                  dns::DnsResolverPtr) override {
    {
      std::lock_guard lock(seen->mutex);
      seen->destination = s.destination;
    }
    seen->changed.notify_all();
    auto executor = co_await asio::this_coro::executor;
    co_return proxy::make_chained(std::make_unique<Sink>(seen, executor), "CAPTURE");
  }
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session&,
                                                                      dns::DnsResolverPtr) override {
    co_return SkarnError::other("no udp");
  }
  asio::awaitable<proxy::ConnectorType> support_connector() override { co_return proxy::ConnectorType::None; }
};

}  // namespace skarn::app::dispatcher::testing
