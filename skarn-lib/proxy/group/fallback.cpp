/*
 * Sends each connection through the first member the records call alive, or the list's first when
 * none is. The three connect methods differ only in the member call they wrap and in whether the
 * group's name joins the chain; connect_through holds the shared order of choose, connect, mark
 * dead, choose again. The record table links the two attempts: marking a member dead is what makes
 * the next find_alive_proxy pass over it. The choice itself is never stored, so views and
 * connections both work it out afresh.
 */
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
    // Without a record table every member counts as alive, so the first one is taken.
    if (!records_ || records_->alive(member->name())) {
      log::debug(kFallbackLog, "`{}` fallback to `{}`", options_.name, member->name());
      co_return member;
    }
  }
  // Null comes back only for an empty list, which is the case callers test for; a list of dead
  // members still yields its first.
  co_return members.empty() ? nullptr : members.front();
}

asio::awaitable<bool> Fallback::support_udp() {
  auto member = co_await find_alive_proxy(false);
  if (!member) co_return false;
  const bool udp = co_await member->support_udp();
  co_return udp;
}

// A member whose connect fails for a reason of its own (not a refusal of
// this session) is dead from then on, so the group's "now" names the member
// that carries its traffic; the connection gets one more try through the
// member that takes over.
template <typename T, typename Connect>
asio::awaitable<Result<T>> Fallback::connect_through(const Connect& connect, bool append) {
  auto first = co_await find_alive_proxy(true);
  if (!first) co_return no_proxy_found();
  auto result = co_await connect(first);
  if (!result.ok()) {
    // Leaves before any marking: a refusal says nothing about the member's health, and without
    // records a second choice would name the same member again.
    if (is_refusal(result.error()) || !records_) co_return result;
    records_->mark_dead(first->name());
    auto second = co_await find_alive_proxy(true);
    // With A as the only member, marking it dead leads back to A as the list's first, so its error
    // is returned instead of a repeated connect. With A dead and B failing, the second choice is
    // A, which does get a try.
    if (!second || second->name() == first->name()) co_return result;
    result = co_await connect(second);
    if (!result.ok()) {
      if (!is_refusal(result.error())) records_->mark_dead(second->name());
      co_return result;
    }
  }
  if (append) (*result)->append_to_chain(options_.name);
  co_return result;
}

asio::awaitable<Result<ChainedStreamPtr>> Fallback::connect_stream(const session::Session& session,
                                                                   dns::DnsResolverPtr resolver) {
  // Borrows the parameters by reference, which holds because connect_through is awaited before
  // this coroutine's frame ends.
  auto connect = [&](const AnyOutboundHandler& member) { return member->connect_stream(session, resolver); };
  co_return co_await connect_through<ChainedStreamPtr>(connect, true);
}

asio::awaitable<Result<ChainedDatagramPtr>> Fallback::connect_datagram(const session::Session& session,
                                                                       dns::DnsResolverPtr resolver) {
  auto connect = [&](const AnyOutboundHandler& member) { return member->connect_datagram(session, resolver); };
  co_return co_await connect_through<ChainedDatagramPtr>(connect, true);
}

asio::awaitable<Result<ChainedStreamPtr>> Fallback::connect_stream_with_connector(const session::Session& session,
                                                                                  dns::DnsResolverPtr resolver,
                                                                                  RemoteConnectorPtr connector) {
  auto connect = [&](const AnyOutboundHandler& member) {
    return member->connect_stream_with_connector(session, resolver, connector);
  };
  co_return co_await connect_through<ChainedStreamPtr>(connect, false);
}

}  // namespace skarn::proxy::group
