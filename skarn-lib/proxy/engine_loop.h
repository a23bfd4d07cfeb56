#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/runtime/run_on.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/outbound_handler.h"

// Keeping shared connections on the engine loop. The host program relays
// connections on loops of its own, one per core; an outbound holding one
// connection or device for all its sessions (a QUIC connection, a tunnel
// device, an SSH session) and the resolver (caches, pooled upstream
// connections) stay on the engine loop, and sessions on other loops reach
// them through the wrappers here, which run every operation there and
// resume the caller on its own loop. Without connection loops installed
// (the packet engine, tests, tools) nothing is wrapped.
namespace skarn::proxy {

// A stream whose every operation, cancel() and release run on `loop`.
class EngineLoopStream final : public ProxyStream {
 public:
  EngineLoopStream(asio::any_io_executor loop, ProxyStreamPtr inner);
  // Hands the wrapped stream to `loop` to be released there.
  ~EngineLoopStream() override;

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<IoResult> write_some_vectored(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

 private:
  asio::any_io_executor loop_;
  std::shared_ptr<ProxyStream> inner_;
};

// The same for a datagram socket.
class EngineLoopDatagram final : public ProxyDatagram {
 public:
  EngineLoopDatagram(asio::any_io_executor loop, ProxyDatagramPtr inner);
  ~EngineLoopDatagram() override;

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override;
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> close() override;
  void cancel() override;

 private:
  asio::any_io_executor loop_;
  std::shared_ptr<ProxyDatagram> inner_;
};

// Runs `connect` (not yet started) on the engine loop when connection loops
// are installed and wraps what it returns so the session's later
// operations run there too, keeping its chain; otherwise runs it in place.
asio::awaitable<Result<ChainedStreamPtr>> on_engine_loop(asio::awaitable<Result<ChainedStreamPtr>> connect);
asio::awaitable<Result<ChainedDatagramPtr>> on_engine_loop(asio::awaitable<Result<ChainedDatagramPtr>> connect);

// Runs `work` (not yet started) on the engine loop when connection loops
// are installed, otherwise in place: for the shared state of such an
// outbound that its sessions do not touch afterwards.
template <typename T>
asio::awaitable<T> in_engine_loop(asio::awaitable<T> work) {
  auto loop = runtime::engine_loop();
  if (!loop) co_return co_await std::move(work);
  co_return co_await runtime::run_on(*loop, std::move(work));
}

// The resolver for components on connection loops: every lookup runs on
// `loop`. The plain flags and the address tables (reverse cache, fake-IP
// views), which resolvers keep behind locks, are read in place.
dns::DnsResolverPtr resolver_on_loop(asio::any_io_executor loop, dns::DnsResolverPtr resolver);

}  // namespace skarn::proxy
