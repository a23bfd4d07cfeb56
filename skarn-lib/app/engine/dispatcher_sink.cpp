#include "skarn-lib/app/engine/dispatcher_sink.h"

#include <boost/asio/this_coro.hpp>

namespace skarn::app::engine {

namespace {

class DispatcherSink final : public proxy::inbound::SessionSink {
 public:
  explicit DispatcherSink(dispatcher::DispatcherPtr dispatcher) : dispatcher_(std::move(dispatcher)) {}
  // Hands over the dispatcher's own coroutine: a frame of this one would
  // hold a second copy of the session for as long as the relay runs. The
  // caller keeps this sink, and so the dispatcher, alive meanwhile.
  boost::asio::awaitable<void> dispatch_stream(session::Session session, proxy::ProxyStreamPtr stream) override {
    return dispatcher_->dispatch_stream(std::move(session), std::move(stream));
  }
  boost::asio::awaitable<void> dispatch_datagram(session::Session session,
                                                 proxy::inbound::InboundDatagramPtr datagram) override {
    auto executor = co_await boost::asio::this_coro::executor;
    auto handle = dispatcher_->dispatch_datagram(executor, std::move(session), std::move(datagram));
    co_await handle.join();
  }

 private:
  dispatcher::DispatcherPtr dispatcher_;
};

}  // namespace

proxy::inbound::SessionSinkPtr make_dispatcher_sink(dispatcher::DispatcherPtr dispatcher) {
  return std::make_shared<DispatcherSink>(std::move(dispatcher));
}

}  // namespace skarn::app::engine
