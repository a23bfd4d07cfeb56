#include "skarn-lib/app/dispatcher/dispatcher.h"

#include "skarn-lib/common/log.h"

namespace skarn::app::dispatcher {

namespace {
constexpr std::string_view kTarget = "skarn::app::dispatcher";
}

std::string_view log_name(RunMode mode) {
  switch (mode) {
    case RunMode::Global: return "global";
    case RunMode::Rule: return "rule";
    case RunMode::Direct: return "direct";
  }
  return "rule";
}

Dispatcher::Dispatcher(outbound::OutboundManagerPtr outbound_manager, router::RouterPtr router,
                       dns::DnsResolverPtr resolver, RunMode mode,
                       std::shared_ptr<StatisticsManager> statistics, std::size_t tcp_buffer_size)
    : outbound_manager_(std::move(outbound_manager)),
      router_(std::move(router)),
      resolver_(std::move(resolver)),
      mode_(mode),
      statistics_(std::move(statistics)),
      tcp_buffer_size_(tcp_buffer_size == 0 ? kDefaultTcpBufferSize : tcp_buffer_size) {}

std::shared_ptr<Dispatcher> Dispatcher::create(outbound::OutboundManagerPtr outbound_manager,
                                               router::RouterPtr router,
                                               dns::DnsResolverPtr resolver, RunMode mode,
                                               std::shared_ptr<StatisticsManager> statistics,
                                               std::optional<std::size_t> tcp_buffer_size) {
  return std::make_shared<Dispatcher>(std::move(outbound_manager), std::move(router),
                                      std::move(resolver), mode, std::move(statistics),
                                      tcp_buffer_size.value_or(kDefaultTcpBufferSize));
}

bool Dispatcher::is_dns_session(const session::Session& session) {
  return session.kind == session::Type::TransparentProxy && session.destination.port() == 53;
}

asio::awaitable<void> Dispatcher::shutdown() {
  if (outbound_manager_) co_await outbound_manager_->shutdown();
}

}  // namespace skarn::app::dispatcher
