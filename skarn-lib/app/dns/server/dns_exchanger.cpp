#include "skarn-lib/app/dns/server/dns_exchanger.h"

#include "skarn-lib/app/dns/dns_handler.h"

namespace skarn::dns::server {

namespace {

class ResolverExchanger final : public DnsExchanger {
 public:
  explicit ResolverExchanger(DnsResolverPtr resolver) : resolver_(std::move(resolver)) {}
  bool ipv6() const override { return resolver_->ipv6(); }
  boost::asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override {
    co_return co_await DnsHandler::handle(*resolver_, std::move(query), true);
  }

 private:
  DnsResolverPtr resolver_;
};

}  // namespace

DnsExchangerPtr make_resolver_exchanger(DnsResolverPtr resolver) {
  return std::make_shared<ResolverExchanger>(std::move(resolver));
}

}  // namespace skarn::dns::server
