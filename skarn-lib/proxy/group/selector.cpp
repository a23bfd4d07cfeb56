/*
 * Implements a group that sends connections through one member chosen by name. What is remembered
 * is the name, not the handler: selected_proxy reads the providers' current list, looks the name
 * up and falls back to the first member, and the connect methods, support_udp and current all go
 * through it. Connections read the list with touch set, while the views and the UDP query read it
 * without. The name is the only state that changes after construction, and the mutex guards it for
 * a short copy or assignment between suspensions.
 */
#include "skarn-lib/proxy/group/selector.h"

#include <fmt/format.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/view_epoch.h"

namespace skarn::proxy::group {

namespace {

constexpr const char* kSelectorLog = "skarn::proxy::group::selector";

}  // namespace

asio::awaitable<std::shared_ptr<Selector>> Selector::create(SelectorOptions options,
                                                            std::vector<ProxyProviderPtr> providers,
                                                            std::optional<std::string> stored) {
  // Stays empty without providers, or when the first one has no members. If a later provider does
  // have members, connections then use the first of those and log the name as `<unknown>`.
  std::optional<std::string> current;
  if (!providers.empty()) {
    // Only the first provider is asked: the group's own list comes first.
    auto first = co_await providers.front()->proxies();
    if (stored) {
      for (const auto& member : first) {
        if (member->name() == *stored) {
          current = stored;
          break;
        }
      }
    }
    // A stored name that did not match is dropped here, not remembered. With a first provider of a
    // and b, a stored "b" stays "b", while a stored "z" becomes "a".
    if (!current && !first.empty()) current = first.front()->name();
  }
  co_return std::make_shared<Selector>(std::move(options), std::move(providers), std::move(current));
}

Selector::Selector(SelectorOptions options, std::vector<ProxyProviderPtr> providers,
                   std::optional<std::string> current)
    : options_(std::move(options)), providers_(std::move(providers)), current_(std::move(current)) {}

std::string Selector::debug_string() const { return fmt::format("Selector {{ name: \"{}\" }}", options_.name); }

std::optional<std::string> Selector::current_name() const {
  // Hands out a copy, so callers compare names without holding the lock and may suspend
  // afterwards.
  std::lock_guard lock(mutex_);
  return current_;
}

asio::awaitable<std::vector<AnyOutboundHandler>> Selector::members_of(bool touch) {
  co_return co_await unique_members(providers_, touch);
}

asio::awaitable<AnyOutboundHandler> Selector::selected_proxy(bool touch) {
  // The list is awaited before the name is read, so a select() that completes during that wait
  // already counts for this caller.
  auto members = co_await members_of(touch);
  auto name = current_name();
  if (name) {
    for (auto& member : members) {
      if (member->name() == *name) co_return member;
    }
  }
  // Reached both when no name is set and when the name is gone from the list. current_ is not
  // changed, so the chosen member is used again as soon as a provider lists it again.
  log::warn(kSelectorLog, "selected proxy `{}` not found", name ? *name : std::string("<unknown>"));
  co_return members.empty() ? nullptr : members.front();
}

asio::awaitable<bool> Selector::support_udp() {
  // Checking the group's own switch first lets a group with UDP off answer without reading its
  // providers.
  if (!options_.udp) co_return false;
  auto member = co_await selected_proxy(false);
  if (!member) co_return false;
  const bool udp = co_await member->support_udp();
  co_return udp;
}

asio::awaitable<Result<ChainedStreamPtr>> Selector::connect_stream(const session::Session& session,
                                                                   dns::DnsResolverPtr resolver) {
  auto member = co_await selected_proxy(true);
  if (!member) co_return io_error(IoKind::Other, fmt::format("no proxy found for {}", options_.name));
  auto stream = co_await member->connect_stream(session, std::move(resolver));
  // The member's stream comes back with its own names already in the chain, so appending here
  // keeps the order from the innermost member outwards. A failed result is returned unchanged.
  if (stream) (*stream)->append_to_chain(options_.name);
  co_return stream;
}

asio::awaitable<Result<ChainedDatagramPtr>> Selector::connect_datagram(const session::Session& session,
                                                                       dns::DnsResolverPtr resolver) {
  auto member = co_await selected_proxy(true);
  if (!member) co_return io_error(IoKind::Other, fmt::format("no proxy found for {}", options_.name));
  auto datagram = co_await member->connect_datagram(session, std::move(resolver));
  if (datagram) (*datagram)->append_to_chain(options_.name);
  co_return datagram;
}

asio::awaitable<Result<ChainedStreamPtr>> Selector::connect_stream_with_connector(const session::Session& session,
                                                                                  dns::DnsResolverPtr resolver,
                                                                                  RemoteConnectorPtr connector) {
  auto member = co_await selected_proxy(true);
  if (!member) co_return io_error(IoKind::Other, fmt::format("no proxy found for {}", options_.name));
  auto stream = co_await member->connect_stream_with_connector(session, std::move(resolver), std::move(connector));
  if (stream) (*stream)->append_to_chain(options_.name);
  co_return stream;
}

asio::awaitable<Result<ChainedDatagramPtr>> Selector::connect_datagram_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto member = co_await selected_proxy(true);
  if (!member) co_return io_error(IoKind::Other, fmt::format("no proxy found for {}", options_.name));
  co_return co_await member->connect_datagram_with_connector(session, std::move(resolver), std::move(connector));
}

asio::awaitable<std::vector<AnyOutboundHandler>> Selector::get_proxies() { co_return co_await members_of(false); }

asio::awaitable<std::vector<std::string>> Selector::members() {
  auto members = co_await members_of(false);
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const auto& member : members) names.push_back(member->name());
  co_return names;
}

asio::awaitable<AnyOutboundHandler> Selector::current() { co_return co_await selected_proxy(false); }

asio::awaitable<GroupSnapshot> Selector::snapshot() {
  GroupSnapshot snap;
  snap.members = co_await members();
  // A vanished selection is reported as none here, although current() still returns the member
  // that stands in for it.
  if (auto name = current_name()) {
    for (const auto& member : snap.members) {
      if (member == *name) {
        snap.selected = name;
        break;
      }
    }
  }
  co_return snap;
}

asio::awaitable<Result<void>> Selector::select(std::string name) {
  // Checks against the merged list of all providers, so a name that only a later provider offers
  // is accepted here, unlike in create().
  auto names = co_await members();
  for (const auto& member : names) {
    if (member == name) {
      {
        // The inner scope releases the mutex before the epoch is bumped. The new name is stored by
        // then, so a reader that reacts to the new epoch finds it.
        std::lock_guard lock(mutex_);
        // Moving from name is fine only because this branch returns; the error text below still
        // needs it when no member matched.
        current_ = std::move(name);
      }
      bump_view_epoch();
      co_return Result<void>();
    }
  }
  co_return SkarnError::operation(fmt::format("proxy {} not found", name));
}

}  // namespace skarn::proxy::group
