/*
 * Picks one member of a proxy group by measured delay and opens connections through it. The four
 * connect methods wrap the member call in a lambda and hand it to connect_through, which asks
 * fastest() for a member and, after a network error, asks a second time. fastest() reads delays
 * and liveness from the records, and connect_through writes failures back there, so the second
 * choice can differ from the first. The index of the last choice is shared by concurrent calls,
 * and capability queries move it too.
 */
#include "skarn-lib/proxy/group/url_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::group {

namespace {

constexpr const char* kUrlTestLog = "skarn::proxy::group::url_test";

// An untested member compares above every real delay.
constexpr auto kNoDelay = std::chrono::nanoseconds::max();

}  // namespace

UrlTest::UrlTest(GroupOptions options, std::vector<ProxyProviderPtr> providers, MemberRecordsPtr records,
                 std::uint16_t tolerance_ms)
    : MemberGroup(std::move(options), std::move(providers)), records_(std::move(records)), tolerance_ms_(tolerance_ms) {}

std::string UrlTest::debug_string() const { return fmt::format("UrlTest {{ name: \"{}\" }}", options_.name); }

asio::awaitable<AnyOutboundHandler> UrlTest::fastest(bool touch) {
  auto members = co_await members_of(touch);
  if (members.empty()) co_return nullptr;
  // Clamped because the list may have shrunk since the index was stored: a stored 4 with two
  // members left becomes 1. The empty check above keeps size() - 1 from wrapping.
  const std::size_t prev = std::min<std::size_t>(last_index_.load(std::memory_order_relaxed), members.size() - 1);

  std::optional<std::size_t> best;
  auto best_delay = kNoDelay;
  bool prev_alive = false;
  auto prev_delay = kNoDelay;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Without records each member counts as alive and untested, so the previous choice stands.
    auto [alive, last] = records_ ? records_->last_delay(members[i]->name())
                                  : std::pair<bool, std::optional<std::chrono::nanoseconds>>{true, std::nullopt};
    if (!alive) continue;
    const auto delay = last.value_or(kNoDelay);
    if (i == prev) {
      prev_alive = true;
      prev_delay = delay;
    }
    // The first live member is taken even when untested; after that only a strictly lower delay
    // wins, so ties go to the lower index.
    if (!best || delay < best_delay) {
      best = i;
      best_delay = delay;
    }
  }

  // Stays in force when no member is alive, so a non-empty group still yields a member to try.
  std::size_t chosen = prev;
  auto chosen_delay = prev_delay;
  if (best && prev_alive) {
    const auto tolerance = std::chrono::milliseconds(tolerance_ms_);
    // Checked before adding, since an untested best sits at the maximum and the sum would overflow
    // a signed count.
    const bool overflows = best_delay > kNoDelay - tolerance;
    // With a tolerance of 50 ms and a best of 100 ms, a previous member at 150 ms is kept and one
    // at 151 ms is replaced.
    if (!overflows && best_delay + tolerance < prev_delay) {
      chosen = *best;
      chosen_delay = best_delay;
    }
  } else if (best) {
    chosen = *best;
    chosen_delay = best_delay;
  }
  last_index_.store(static_cast<std::uint16_t>(chosen), std::memory_order_relaxed);
  log::trace(kUrlTestLog, "`{}` fastest fastest={} delay={}ns", options_.name, members[chosen]->name(),
             chosen_delay.count());
  co_return members[chosen];
}

template <typename T, typename Connect>
asio::awaitable<Result<T>> UrlTest::connect_through(const Connect& connect, bool touch, bool append) {
  auto first = co_await fastest(touch);
  if (!first) co_return no_proxy_found();
  auto result = co_await connect(first);
  if (!result.ok()) {
    if (is_refusal(result.error())) co_return result;
    if (records_) records_->mark_dead(first->name());
    auto second = co_await fastest(touch);
    // Getting the same member again means there is no alternative, so the first error is returned
    // without a second attempt.
    if (!second || second->name() == first->name()) co_return result;
    result = co_await connect(second);
    if (!result.ok()) {
      if (!is_refusal(result.error()) && records_) records_->mark_dead(second->name());
      co_return result;
    }
  }
  if (append) (*result)->append_to_chain(options_.name);
  co_return result;
}

asio::awaitable<bool> UrlTest::support_udp() {
  auto member = co_await fastest(false);
  if (!member) co_return false;
  const bool udp = co_await member->support_udp();
  co_return udp;
}

asio::awaitable<ConnectorType> UrlTest::support_connector() {
  auto member = co_await fastest(false);
  if (!member) co_return ConnectorType::Tcp;
  const auto kind = co_await member->support_connector();
  co_return kind;
}

asio::awaitable<Result<ChainedStreamPtr>> UrlTest::connect_stream(const session::Session& session,
                                                                  dns::DnsResolverPtr resolver) {
  // Capturing by reference works because this coroutine's frame stays suspended until both
  // attempts are over; the caller must keep the session alive that long.
  auto connect = [&](const AnyOutboundHandler& member) { return member->connect_stream(session, resolver); };
  co_return co_await connect_through<ChainedStreamPtr>(connect, true, true);
}

asio::awaitable<Result<ChainedDatagramPtr>> UrlTest::connect_datagram(const session::Session& session,
                                                                      dns::DnsResolverPtr resolver) {
  auto connect = [&](const AnyOutboundHandler& member) { return member->connect_datagram(session, resolver); };
  co_return co_await connect_through<ChainedDatagramPtr>(connect, true, true);
}

asio::awaitable<Result<ChainedStreamPtr>> UrlTest::connect_stream_with_connector(const session::Session& session,
                                                                                 dns::DnsResolverPtr resolver,
                                                                                 RemoteConnectorPtr connector) {
  auto connect = [&](const AnyOutboundHandler& member) {
    return member->connect_stream_with_connector(session, resolver, connector);
  };
  co_return co_await connect_through<ChainedStreamPtr>(connect, false, true);
}

asio::awaitable<Result<ChainedDatagramPtr>> UrlTest::connect_datagram_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto connect = [&](const AnyOutboundHandler& member) {
    return member->connect_datagram_with_connector(session, resolver, connector);
  };
  // Unlike the other three, this one returns the datagram without adding the group's name to its
  // chain.
  co_return co_await connect_through<ChainedDatagramPtr>(connect, false, false);
}

}  // namespace skarn::proxy::group
