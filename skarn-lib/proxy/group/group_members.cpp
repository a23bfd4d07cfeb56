/*
 * Holds what the member-choosing groups share: reading the providers' members, telling refusals
 * from failures, and a default group view. Member reads go through members_of to unique_members
 * and nothing is cached, so a changed provider shows on the next call. snapshot() relies on the
 * virtual current(), which is how a derived group's choice reaches the view.
 */
#include "skarn-lib/proxy/group/group_members.h"

#include <fmt/format.h>

#include <unordered_set>

#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::group {

// Takes the providers by value so that the coroutine owns them while suspended.
asio::awaitable<std::vector<AnyOutboundHandler>> unique_members(std::vector<ProxyProviderPtr> providers,
                                                                bool touch) {
  auto all = co_await get_proxies_from_providers(std::move(providers), touch);
  std::vector<AnyOutboundHandler> out;
  out.reserve(all.size());
  std::unordered_set<std::string> seen;
  for (auto& handler : all) {
    // Names are compared, not handlers: A, B, A gives A, B, even when the second A is a different
    // handler from another provider.
    if (seen.insert(handler->name()).second) out.push_back(std::move(handler));
  }
  co_return out;
}

std::vector<std::string> member_names(const std::vector<AnyOutboundHandler>& members) {
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const auto& member : members) names.push_back(member->name());
  return names;
}

bool is_refusal(const SkarnError& error) {
  const auto code = error.io_code();
  // An error without an I/O code counts as a failure, so Fallback marks the member dead and tries
  // another.
  if (!code) return false;
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::invalid_argument || code == make_error_code(IoKind::InvalidInput) ||
         code == std::errc::bad_message || code == std::errc::illegal_byte_sequence ||
         code == std::errc::not_supported || code == std::errc::operation_not_supported;
}

SkarnError group_error(std::string text) { return io_error(IoKind::Other, std::move(text)); }

MemberGroup::MemberGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers)
    : options_(std::move(options)), providers_(std::move(providers)) {}

asio::awaitable<std::vector<AnyOutboundHandler>> MemberGroup::members_of(bool touch) {
  co_return co_await unique_members(providers_, touch);
}

asio::awaitable<std::vector<AnyOutboundHandler>> MemberGroup::get_proxies() { co_return co_await members_of(false); }

asio::awaitable<std::vector<std::string>> MemberGroup::members() {
  auto members = co_await members_of(false);
  co_return member_names(members);
}

asio::awaitable<GroupSnapshot> MemberGroup::snapshot() {
  GroupSnapshot snap;
  snap.members = co_await members();
  // A kind without a member in use returns null here, and `selected` is left as it was
  // initialised.
  if (auto active = co_await current()) snap.selected = active->name();
  co_return snap;
}

asio::awaitable<Result<void>> MemberGroup::select(std::string) {
  co_return SkarnError::operation(fmt::format("{} is not a select group", options_.name));
}

SkarnError MemberGroup::no_proxy_found() const { return group_error(fmt::format("no proxy found for {}", options_.name)); }

}  // namespace skarn::proxy::group
