/*
 * Picks one member of a group for each session and forwards the connection to it. A connect call
 * reads the present member list, picks from it under a mutex, and awaits the chosen member's own
 * connect once the lock is released. Plain stream and datagram connects then append the group's
 * name to the chain. The strategies' state holds positions in the list, not members, so a stored
 * index is wrapped or range-checked against the list's present size before use.
 */
#include "skarn-lib/proxy/group/load_balance.h"

#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/group/balance_hash.h"

namespace skarn::proxy::group {

namespace {

constexpr const char* kBalanceLog = "skarn::proxy::group::load_balance";

SkarnError no_member() { return group_error("no proxy found"); }

}  // namespace

std::optional<std::uint32_t> StickyCache::get(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  auto* entry = entries_.get(key);
  if (!entry) return std::nullopt;
  const auto now = clock_->steady_now();
  // An entry exactly 600 s old counts as expired. Expiry is noticed only on lookup, so until then
  // a stale entry still counts in size().
  if (now - entry->used >= kLifetime) {
    entries_.erase(key);
    return std::nullopt;
  }
  // A hit restarts the lifetime, which is why a caller that reuses the index need not put it
  // again.
  entry->used = now;
  return entry->index;
}

void StickyCache::put(std::uint32_t key, std::uint32_t index) {
  std::lock_guard lock(mutex_);
  entries_.insert(key, Entry{index, clock_->steady_now()});
}

std::size_t StickyCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// sticky_ is built from the member clock_, since the parameter has been moved from by then. This
// relies on clock_ being declared before sticky_ in the class.
LoadBalance::LoadBalance(LoadBalanceOptions options, std::vector<ProxyProviderPtr> providers,
                         MemberRecordsPtr records, GroupClockPtr clock)
    : MemberGroup(std::move(options.group), std::move(providers)),
      udp_(options.udp),
      strategy_(options.strategy),
      records_(std::move(records)),
      clock_(std::move(clock)),
      sticky_(clock_) {}

std::string LoadBalance::debug_string() const {
  return fmt::format("LoadBalance {{ name: \"{}\" }}", options_.name);
}

Result<AnyOutboundHandler> LoadBalance::pick(const std::vector<AnyOutboundHandler>& members,
                                             const session::Session& session) {
  std::lock_guard lock(pick_mutex_);
  switch (strategy_) {
    case BalanceStrategy::RoundRobin: return round_robin(members);
    case BalanceStrategy::StickySession: return sticky_pick(members, session);
    case BalanceStrategy::ConsistentHashing: break;
  }
  // Consistent hashing also serves any strategy value outside the enum.
  return consistent_hashing(members, session);
}

Result<AnyOutboundHandler> LoadBalance::round_robin(const std::vector<AnyOutboundHandler>& members) {
  if (members.empty()) return no_member();
  // The index advances before it is read, so three members are used in the order 1, 2, 0. The
  // 64-bit sum cannot wrap, and the modulo brings the index back into range when the list has
  // shrunk.
  next_index_ = static_cast<std::uint32_t>((std::uint64_t{next_index_} + 1) % members.size());
  return members[next_index_];
}

Result<AnyOutboundHandler> LoadBalance::consistent_hashing(const std::vector<AnyOutboundHandler>& members,
                                                           const session::Session& session) {
  const std::uint64_t hash = murmur3_32(strategy_key(session.destination));
  const auto bucket = jump_consistent_hash(hash, static_cast<std::int32_t>(members.size()));
  // An empty list makes the bucket -1, so this is also the check for no members. Liveness is not
  // consulted: a dead member keeps its sites.
  if (bucket < 0 || static_cast<std::size_t>(bucket) >= members.size()) return no_member();
  return members[static_cast<std::size_t>(bucket)];
}

Result<AnyOutboundHandler> LoadBalance::sticky_pick(const std::vector<AnyOutboundHandler>& members,
                                                    const session::Session& session) {
  const std::string key =
      fmt::format("{}-{}", session::ip_to_string(session.source.ip), strategy_key(session.destination));
  const std::uint32_t hash = murmur3_32(key);
  const auto count = static_cast<std::int32_t>(members.size());
  // The wall clock is mixed into the key so that a later draw can land on another member; the bare
  // hash would give the same bucket each time.
  auto fresh = [&] {
    return static_cast<std::int64_t>(jump_consistent_hash(std::uint64_t{hash} + clock_->unix_nanos(), count));
  };
  const auto cached = sticky_.get(hash);
  std::int64_t candidate = cached ? static_cast<std::int64_t>(*cached) : fresh();
  // A cached index uses up the first attempt, leaving four fresh draws; without one, all five are
  // fresh.
  for (int attempt = 0; attempt < kStickyAttempts; ++attempt) {
    // A cached index can lie past the end once the list has shrunk, and a draw from an empty list
    // is -1.
    if (candidate >= 0 && static_cast<std::size_t>(candidate) < members.size()) {
      const auto& member = members[static_cast<std::size_t>(candidate)];
      // Without records every member counts as alive.
      if (!records_ || records_->alive(member->name())) {
        if (!cached || *cached != candidate) sticky_.put(hash, static_cast<std::uint32_t>(candidate));
        return member;
      }
    }
    candidate = fresh();
  }
  // A failed pick leaves an entry too, so this pair's next pick within the lifetime tries index 0
  // first.
  sticky_.put(hash, 0);
  return no_member();
}

asio::awaitable<Result<AnyOutboundHandler>> LoadBalance::pick_for_connection(const session::Session& session) {
  // Not a touch: a connection through the group is no sign that its
  // providers' members are in use, and a touch would keep postponing a lazy
  // health check of a group that carries traffic all day.
  auto members = co_await members_of(false);
  auto picked = pick(members, session);
  if (picked.ok()) log::debug(kBalanceLog, "{} use proxy {}", options_.name, (*picked)->name());
  co_return picked;
}

asio::awaitable<Result<ChainedStreamPtr>> LoadBalance::connect_stream(const session::Session& session,
                                                                      dns::DnsResolverPtr resolver) {
  auto member = co_await pick_for_connection(session);
  if (!member.ok()) co_return std::move(member).error();
  auto stream = co_await (*member)->connect_stream(session, std::move(resolver));
  // Appended after the member's connect has returned, so the group's name follows the member's in
  // the chain.
  if (stream) (*stream)->append_to_chain(options_.name);
  co_return stream;
}

asio::awaitable<Result<ChainedDatagramPtr>> LoadBalance::connect_datagram(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver) {
  auto member = co_await pick_for_connection(session);
  if (!member.ok()) co_return std::move(member).error();
  auto datagram = co_await (*member)->connect_datagram(session, std::move(resolver));
  if (datagram) (*datagram)->append_to_chain(options_.name);
  co_return datagram;
}

asio::awaitable<Result<ChainedStreamPtr>> LoadBalance::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto member = co_await pick_for_connection(session);
  if (!member.ok()) co_return std::move(member).error();
  co_return co_await (*member)->connect_stream_with_connector(session, std::move(resolver), std::move(connector));
}

}  // namespace skarn::proxy::group
