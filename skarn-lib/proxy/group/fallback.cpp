#include "skarn-lib/proxy/group/fallback.h"

#include <fmt/format.h>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::group {

namespace {

constexpr const char* kFallbackLog = "skarn::proxy::group::fallback";

}  // namespace

Fallback::Fallback(GroupOptions options, std::vector<ProxyProviderPtr> providers, MemberRecordsPtr records)
    : MemberGroup(std::move(options), std::move(providers)), records_(std::move(records)) {}

std::string Fallback::debug_string() const { return fmt::format("Fallback {{ name: \"{}\" }}", options_.name); }

asio::awaitable<AnyOutboundHandler> Fallback::find_alive_proxy(bool touch) {
  auto members = co_await members_of(touch);
  for (auto& member : members) {
    if (!records_ || records_->alive(member->name())) {
      log::debug(kFallbackLog, "`{}` fallback to `{}`", options_.name, member->name());
      co_return member;
    }
  }
  co_return members.empty() ? nullptr : members.front();
}

asio::awaitable<bool> Fallback::support_udp() {
  auto member = co_await find_alive_proxy(false);
  if (!member) co_return false;
  const bool udp = co_await member->support_udp();
  co_return udp;
}

asio::awaitable<Result<ChainedStreamPtr>> Fallback::connect_stream(const session::Session& session,
                                                                   dns::DnsResolverPtr resolver) {
  auto member = co_await find_alive_proxy(true);
  if (!member) co_return no_proxy_found();
  auto stream = co_await member->connect_stream(session, std::move(resolver));
  if (stream) (*stream)->append_to_chain(options_.name);
  co_return stream;
}

asio::awaitable<Result<ChainedDatagramPtr>> Fallback::connect_datagram(const session::Session& session,
                                                                       dns::DnsResolverPtr resolver) {
  auto member = co_await find_alive_proxy(true);
  if (!member) co_return no_proxy_found();
  auto datagram = co_await member->connect_datagram(session, std::move(resolver));
  if (datagram) (*datagram)->append_to_chain(options_.name);
  co_return datagram;
}

asio::awaitable<Result<ChainedStreamPtr>> Fallback::connect_stream_with_connector(const session::Session& session,
                                                                                  dns::DnsResolverPtr resolver,
                                                                                  RemoteConnectorPtr connector) {
  auto member = co_await find_alive_proxy(true);
  if (!member) co_return no_proxy_found();
  co_return co_await member->connect_stream_with_connector(session, std::move(resolver), std::move(connector));
}

}  // namespace skarn::proxy::group
