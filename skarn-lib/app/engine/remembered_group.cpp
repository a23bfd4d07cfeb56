/*
 * Wraps an outbound group so that a successful select() is also written to the profile cache under
 * the group's name. The other calls are forwarded, handler calls through inner_ and group calls
 * through group_, which are two views of one object.
 */
#include "skarn-lib/app/engine/remembered_group.h"

namespace skarn::app::engine {

namespace {

namespace asio = boost::asio;

class RememberedGroup final : public proxy::GroupOutboundHandler {
 public:
  // Members are initialised in declaration order, so inner_ is set before as_group() is called on
  // it; group_ must stay declared after it. The handler must be non-null and a group, which
  // remember_selections() checks first.
  RememberedGroup(proxy::AnyOutboundHandler inner, profile::CacheFilePtr cache)
      : inner_(std::move(inner)), group_(inner_->as_group()), cache_(std::move(cache)) {}

  std::optional<std::string> dialer_proxy_name() const override { return inner_->dialer_proxy_name(); }
  std::string debug_string() const override { return inner_->debug_string(); }
  std::string name() const override { return inner_->name(); }
  std::optional<std::string> server() const override { return inner_->server(); }
  proxy::OutboundType proto() const override { return inner_->proto(); }
  asio::awaitable<bool> support_udp() override { co_return co_await inner_->support_udp(); }
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                                  dns::DnsResolverPtr resolver) override {
    co_return co_await inner_->connect_stream(session, std::move(resolver));
  }
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                                      dns::DnsResolverPtr resolver) override {
    co_return co_await inner_->connect_datagram(session, std::move(resolver));
  }
  asio::awaitable<proxy::ConnectorType> support_connector() override {
    co_return co_await inner_->support_connector();
  }
  asio::awaitable<std::vector<proxy::AnyOutboundHandler>> get_proxies() override {
    co_return co_await group_->get_proxies();
  }
  asio::awaitable<std::vector<std::string>> members() override { co_return co_await group_->members(); }
  asio::awaitable<proxy::AnyOutboundHandler> current() override { co_return co_await group_->current(); }
  asio::awaitable<proxy::GroupSnapshot> snapshot() override { co_return co_await group_->snapshot(); }
  asio::awaitable<Result<void>> select(std::string member) override {
    // The name is copied because member is moved into the group's select() before the cache needs
    // it.
    std::string chosen = member;
    auto result = co_await group_->select(std::move(member));
    // A failed selection leaves the cache as it was, and a null cache turns recording off.
    if (result && cache_) cache_->set_selected(inner_->name(), chosen);
    co_return result;
  }

 private:
  proxy::AnyOutboundHandler inner_;  // keeps group_ alive
  proxy::GroupOutboundHandler* group_;
  profile::CacheFilePtr cache_;
};

}  // namespace

proxy::AnyOutboundHandler remember_selections(proxy::AnyOutboundHandler group, profile::CacheFilePtr cache) {
  // A null handler, or one that is not a group, has no selection to record and is returned
  // unwrapped.
  if (!group || !group->as_group()) return group;
  return std::make_shared<RememberedGroup>(std::move(group), std::move(cache));
}

}  // namespace skarn::app::engine
