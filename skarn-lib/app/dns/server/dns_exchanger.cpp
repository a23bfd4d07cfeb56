/*
 * Adapts a resolver to the interface the listeners use, passing queries to DnsHandler either as a
 * coroutine or, where the resolver also implements ImmediateAnswers, as a direct call.
 */
#include "skarn-lib/app/dns/server/dns_exchanger.h"

#include "skarn-lib/app/dns/dns_handler.h"

namespace skarn::dns::server {

namespace {

class ResolverExchanger final : public DnsExchanger {
 public:
  explicit ResolverExchanger(DnsResolverPtr resolver)
      : resolver_(std::move(resolver)), now_(std::dynamic_pointer_cast<ImmediateAnswers>(resolver_)) {}
  bool ipv6() const override { return resolver_->ipv6(); }
  boost::asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override {
    co_return co_await DnsHandler::handle(*resolver_, std::move(query), true);
  }
  std::optional<Result<wire::Message>> exchange_now(const wire::Message& query) override {
    // An empty result is no failure: it sends the caller to exchange.
    if (!now_) return std::nullopt;
    return DnsHandler::handle_now(*resolver_, *now_, query, true);
  }

 private:
  // Must stay declared before now_, whose initialiser casts this member after the constructor's
  // argument was moved from.
  DnsResolverPtr resolver_;
  std::shared_ptr<ImmediateAnswers> now_;  // none for a resolver without answers at hand
};

}  // namespace

DnsExchangerPtr make_resolver_exchanger(DnsResolverPtr resolver) {
  return std::make_shared<ResolverExchanger>(std::move(resolver));
}

}  // namespace skarn::dns::server
