/*
 * Wraps streams, datagrams and resolvers so that code on another loop can use objects that belong
 * to the engine loop. An operation is first built as an unstarted coroutine and then passed to
 * runtime::run_on, which runs it on the stored executor while the caller waits. Cancel and release
 * have nobody to wait for them and are posted instead. on_engine_loop applies the wrappers to a
 * fresh connection, and resolver_on_loop to a resolver.
 */
#include "skarn-lib/proxy/engine_loop.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/runtime/run_on.h"

namespace skarn::proxy {

namespace {

// The operations as they run on the engine loop; each holds the wrapped
// connection, so a wrapper dropped meanwhile cannot free it under them.
asio::awaitable<IoResult> engine_read(std::shared_ptr<ProxyStream> s, asio::mutable_buffer buffer) {
  co_return co_await s->read_some(buffer);
}
asio::awaitable<IoResult> engine_write(std::shared_ptr<ProxyStream> s, asio::const_buffer buffer) {
  co_return co_await s->write_some(buffer);
}
// Only the span is copied into the frame. The array it views and the memory behind each buffer
// must stay valid until the caller is resumed.
asio::awaitable<IoResult> engine_write_vectored(std::shared_ptr<ProxyStream> s,
                                                std::span<const asio::const_buffer> buffers) {
  co_return co_await s->write_some_vectored(buffers);
}
asio::awaitable<ErrorCode> engine_flush(std::shared_ptr<ProxyStream> s) { co_return co_await s->flush(); }
asio::awaitable<ErrorCode> engine_shutdown(std::shared_ptr<ProxyStream> s) { co_return co_await s->shutdown(); }

// `from` points at the caller's object and is filled in on the engine loop. That works because the
// caller stays suspended, and leaves the object alone, until the operation ends.
asio::awaitable<IoResult> engine_recv(std::shared_ptr<ProxyDatagram> d, asio::mutable_buffer buffer,
                                      session::SocksAddr* from) {
  co_return co_await d->recv_from(buffer, *from);
}
// `to` is likewise borrowed from the suspended caller and must outlive the send.
asio::awaitable<IoResult> engine_send(std::shared_ptr<ProxyDatagram> d, asio::const_buffer payload,
                                      const session::SocksAddr* to) {
  co_return co_await d->send_to(payload, *to);
}
asio::awaitable<ErrorCode> engine_datagram_flush(std::shared_ptr<ProxyDatagram> d) { co_return co_await d->flush(); }
asio::awaitable<ErrorCode> engine_close(std::shared_ptr<ProxyDatagram> d) { co_return co_await d->close(); }

}  // namespace

// The owning pointer becomes a shared one here, which lets each running operation hold its own
// reference.
EngineLoopStream::EngineLoopStream(asio::any_io_executor loop, ProxyStreamPtr inner)
    : loop_(std::move(loop)), inner_(std::move(inner)) {}

EngineLoopStream::~EngineLoopStream() {
  // Posting never runs the handler inline, so the destructor returns before the stream is
  // released. If an operation still holds a reference, the stream is freed when that one finishes
  // instead. The lambda is mutable because reset() changes the captured pointer.
  asio::post(loop_, [inner = std::move(inner_)]() mutable { inner.reset(); });
}

asio::awaitable<IoResult> EngineLoopStream::read_some(asio::mutable_buffer buffer) {
  // An asio coroutine starts suspended: this call only copies the shared pointer and the buffer
  // into a frame, and no byte is read until run_on starts it on the loop. The frame refers to the
  // wrapped stream, not to this wrapper.
  auto work = engine_read(inner_, buffer);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

asio::awaitable<IoResult> EngineLoopStream::write_some(asio::const_buffer buffer) {
  auto work = engine_write(inner_, buffer);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

asio::awaitable<IoResult> EngineLoopStream::write_some_vectored(std::span<const asio::const_buffer> buffers) {
  auto work = engine_write_vectored(inner_, buffers);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

asio::awaitable<ErrorCode> EngineLoopStream::flush() {
  auto work = engine_flush(inner_);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

asio::awaitable<ErrorCode> EngineLoopStream::shutdown() {
  auto work = engine_shutdown(inner_);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

void EngineLoopStream::cancel() {
  // Returns before the cancel has happened, so a pending operation may still complete normally.
  // Capturing the shared pointer rather than `this` lets the wrapper be destroyed before the
  // handler runs.
  asio::post(loop_, [inner = inner_] { inner->cancel(); });
}

EngineLoopDatagram::EngineLoopDatagram(asio::any_io_executor loop, ProxyDatagramPtr inner)
    : loop_(std::move(loop)), inner_(std::move(inner)) {}

EngineLoopDatagram::~EngineLoopDatagram() {
  // As for the stream, the last reference must be dropped on the loop and not on the thread that
  // destroys the wrapper.
  asio::post(loop_, [inner = std::move(inner_)]() mutable { inner.reset(); });
}

asio::awaitable<IoResult> EngineLoopDatagram::recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) {
  // The helper takes addresses because its frame would otherwise hold a copy of `from`, and the
  // sender's address would not reach the caller.
  auto work = engine_recv(inner_, buffer, &from);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

asio::awaitable<IoResult> EngineLoopDatagram::send_to(asio::const_buffer payload, const session::SocksAddr& to) {
  auto work = engine_send(inner_, payload, &to);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

asio::awaitable<ErrorCode> EngineLoopDatagram::flush() {
  auto work = engine_datagram_flush(inner_);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

asio::awaitable<ErrorCode> EngineLoopDatagram::close() {
  auto work = engine_close(inner_);
  co_return co_await runtime::run_on(loop_, std::move(work));
}

void EngineLoopDatagram::cancel() {
  // Posted with its own reference, so it is valid even if the wrapper is gone by then.
  asio::post(loop_, [inner = inner_] { inner->cancel(); });
}

// `connect` must not have been started: where its body runs is decided here, by which branch first
// awaits it.
asio::awaitable<Result<ChainedStreamPtr>> on_engine_loop(asio::awaitable<Result<ChainedStreamPtr>> connect) {
  auto loop = runtime::engine_loop();
  if (!loop) co_return co_await std::move(connect);
  auto connected = co_await runtime::run_on(*loop, std::move(connect));
  // A failed connect has nothing to wrap, so its error passes through unchanged.
  if (!connected) co_return connected;
  // The names are copied out before release_inner() empties the chained stream, and are used below
  // to rebuild the same chain around the wrapper.
  auto chain = (*connected)->chain()->names();
  ProxyStreamPtr pinned = std::make_unique<EngineLoopStream>(*loop, (*connected)->release_inner());
  // The emptied chained stream goes on the engine loop too, like its contents.
  auto emptied = std::move(*connected);
  // Without this post the emptied object would be destroyed on the caller's loop when the
  // coroutine ends.
  asio::post(*loop, [emptied = std::move(emptied)]() mutable { emptied.reset(); });
  // What the caller receives is again a chained stream, so it need not know that the operations
  // are forwarded.
  co_return std::make_unique<ChainedStream>(std::move(pinned), std::move(chain));
}

asio::awaitable<Result<ChainedDatagramPtr>> on_engine_loop(asio::awaitable<Result<ChainedDatagramPtr>> connect) {
  auto loop = runtime::engine_loop();
  if (!loop) co_return co_await std::move(connect);
  auto connected = co_await runtime::run_on(*loop, std::move(connect));
  if (!connected) co_return connected;
  // Same order as for streams: copy the names, release the inner datagram into its wrapper, then
  // send the emptied shell to the loop.
  auto chain = (*connected)->chain()->names();
  ProxyDatagramPtr pinned = std::make_unique<EngineLoopDatagram>(*loop, (*connected)->release_inner());
  auto emptied = std::move(*connected);
  asio::post(*loop, [emptied = std::move(emptied)]() mutable { emptied.reset(); });
  co_return std::make_unique<ChainedDatagram>(std::move(pinned), std::move(chain));
}

namespace {

// Forwards to the wrapped resolver in two ways: lookups, exchange and reset_clients go through
// run_on, while address-table views and flags are called directly on the caller's thread.
class EngineLoopResolver final : public dns::DnsResolver {
 public:
  EngineLoopResolver(asio::any_io_executor loop, dns::DnsResolverPtr inner)
      : loop_(std::move(loop)), inner_(std::move(inner)) {}

  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host, bool enhanced) override {
    // The host is moved into the lookup before the switch of loops. No extra reference to the
    // inner resolver is taken here, so this wrapper has to stay alive until the lookup ends.
    auto work = inner_->resolve(std::move(host), enhanced);
    co_return co_await runtime::run_on(loop_, std::move(work));
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host,
                                                                          bool enhanced) override {
    auto work = inner_->resolve_v4(std::move(host), enhanced);
    co_return co_await runtime::run_on(loop_, std::move(work));
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string host,
                                                                          bool enhanced) override {
    auto work = inner_->resolve_v6(std::move(host), enhanced);
    co_return co_await runtime::run_on(loop_, std::move(work));
  }
  // The address tables (the reverse cache, the fake-IP pool) are behind
  // locks of their own: these run in place, so a connection's dispatch
  // does not wait twice for the engine loop.
  asio::awaitable<std::optional<std::string>> cached_for(asio::ip::address address) override {
    // This is not a coroutine itself: it hands back the inner awaitable, which then runs on the
    // executor of whoever awaits it.
    return inner_->cached_for(address);
  }
  asio::awaitable<Result<dns::wire::Message>> exchange(dns::wire::Message message) override {
    auto work = inner_->exchange(std::move(message));
    co_return co_await runtime::run_on(loop_, std::move(work));
  }
  asio::awaitable<std::optional<std::string>> reverse_lookup(asio::ip::address address) override {
    return inner_->reverse_lookup(address);
  }
  asio::awaitable<bool> is_fake_ip(asio::ip::address address) override { return inner_->is_fake_ip(address); }
  asio::awaitable<bool> in_fake_ip_range(asio::ip::address address) override {
    return inner_->in_fake_ip_range(address);
  }
  bool fake_ip_enabled() const override { return inner_->fake_ip_enabled(); }
  bool ipv6() const override { return inner_->ipv6(); }
  // Called on whichever thread the caller is on, so the wrapped resolver must accept a change of
  // this flag from outside its loop.
  void set_ipv6(bool enabled) override { inner_->set_ipv6(enabled); }
  dns::ResolverKind kind() const override { return inner_->kind(); }
  asio::awaitable<void> reset_clients() override {
    auto work = inner_->reset_clients();
    co_await runtime::run_on(loop_, std::move(work));
  }

 private:
  asio::any_io_executor loop_;
  dns::DnsResolverPtr inner_;
};

}  // namespace

dns::DnsResolverPtr resolver_on_loop(asio::any_io_executor loop, dns::DnsResolverPtr resolver) {
  // A null resolver stays null, so callers can still test for it. Wrapped, it would look valid and
  // be dereferenced at the first lookup.
  if (!resolver) return resolver;
  return std::make_shared<EngineLoopResolver>(std::move(loop), std::move(resolver));
}

}  // namespace skarn::proxy
