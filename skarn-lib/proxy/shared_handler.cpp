/*
 * Forwards connects and capability queries to whichever handler the registry holds under a name at
 * that moment, so a replaced entry takes effect on the next call. A missing name leads to one
 * process-wide direct handler, built from an installed factory. If that is empty too, connects
 * return an error and queries a default.
 */
#include "skarn-lib/proxy/shared_handler.h"

#include <atomic>
#include <mutex>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy {

namespace {

std::atomic<AnyOutboundHandler (*)()> g_direct_factory{nullptr};

}  // namespace

void set_fallback_direct_factory(AnyOutboundHandler (*factory)()) {
  AnyOutboundHandler (*expected)() = nullptr;
  // Succeeds only while the pointer is null, so a later install is silently ignored.
  g_direct_factory.compare_exchange_strong(expected, factory);
}

AnyOutboundHandler fallback_direct_handler() {
  // Created once for the process, on first use; never replaced.
  static AnyOutboundHandler handler = [] {
    // The static is initialised once, even under concurrent first calls. Install the factory
    // before then: an empty handler made here is kept for good.
    auto factory = g_direct_factory.load();
    return factory ? factory() : AnyOutboundHandler{};
  }();
  return handler;
}

SharedOutboundHandler::SharedOutboundHandler(std::string name, OutboundRegistryPtr registry)
    : name_(std::move(name)), registry_(std::move(registry)) {}

AnyOutboundHandler SharedOutboundHandler::create(std::string name, OutboundRegistryPtr registry) {
  return std::make_shared<SharedOutboundHandler>(std::move(name), std::move(registry));
}

std::string SharedOutboundHandler::debug_string() const {
  return fmt::format("SharedOutboundHandler({})", name_);
}

AnyOutboundHandler SharedOutboundHandler::resolve() const {
  if (registry_) {
    // A null entry is treated like an absent name and falls through.
    if (auto h = registry_->get(name_)) return h;
  }
  if (name_ != "DIRECT") {
    log::warn("skarn::proxy", "proxy not found in registry, falling back to DIRECT proxy={}", name_);
  }
  return fallback_direct_handler();
}

namespace {
SkarnError no_direct() {
  return io_error(IoKind::Other, "no DIRECT outbound is available");
}
}  // namespace

asio::awaitable<bool> SharedOutboundHandler::support_udp() {
  auto h = resolve();
  if (!h) co_return false;
  co_return co_await h->support_udp();
}

asio::awaitable<Result<ChainedStreamPtr>> SharedOutboundHandler::connect_stream(
    const session::Session& session, dns::DnsResolverPtr resolver) {
  // The local `h` keeps the handler alive across the await even if the registry drops it.
  // `session` is a reference, so the caller must keep it alive until the connect finishes.
  auto h = resolve();
  if (!h) co_return no_direct();
  co_return co_await h->connect_stream(session, std::move(resolver));
}

asio::awaitable<Result<ChainedDatagramPtr>> SharedOutboundHandler::connect_datagram(
    const session::Session& session, dns::DnsResolverPtr resolver) {
  auto h = resolve();
  if (!h) co_return no_direct();
  co_return co_await h->connect_datagram(session, std::move(resolver));
}

asio::awaitable<ConnectorType> SharedOutboundHandler::support_connector() {
  auto h = resolve();
  // This query cannot return an error, so with no handler it answers with a plain default.
  if (!h) co_return ConnectorType::Tcp;
  co_return co_await h->support_connector();
}

}  // namespace skarn::proxy
