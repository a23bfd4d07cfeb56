#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "skarn-lib/app/dns/fakeip/fake_dns.h"
#include "skarn-lib/app/dns/immediate_answers.h"
#include "skarn-lib/app/dns/resolver/answer_cache.h"
#include "skarn-lib/app/dns/upstream_selection.h"
#include "skarn-lib/common/utils/brief_mutex.h"
#include "skarn-lib/common/utils/lru_map.h"
#include "skarn-lib/config/internal/dns_config.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::dns {

// The engine's resolver when the profile's DNS section is enabled: the
// hosts table, then the answer cache, then the upstream groups (policy,
// proxy-server names, main and fallback); fake IPv4 addresses in fake-IP
// mode; and, for a few seconds, the name each address answered through
// `exchange` belongs to, so a following connection to it can be routed by
// name.
class EnhancedResolver final : public DnsResolver,
                               public ImmediateAnswers,
                               public std::enable_shared_from_this<EnhancedResolver> {
 public:
  static constexpr std::size_t kReverseCacheSize = 4096;
  static constexpr std::chrono::seconds kReverseCacheLifetime{3};
  static constexpr std::uint32_t kHostsTtl = 60;
  // Hosts alias chains end after this many searches.
  static constexpr int kMaxHostsSearches = 8;

  struct Parts {
    bool ipv6 = false;
    std::shared_ptr<const StringTrie<config::HostTarget>> hosts;
    UpstreamSelection upstreams;
    std::shared_ptr<AnswerCache> answer_cache;            // none: the bootstrap resolver
    std::shared_ptr<fakeip::FakeDns> fake_dns;            // fake-IP mode only
    bool reverse_lookup_cache = false;
  };
  static std::shared_ptr<EnhancedResolver> create(Parts parts);

  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host, bool enhanced) override;
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host,
                                                                         bool enhanced) override;
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string host,
                                                                         bool enhanced) override;
  asio::awaitable<std::optional<std::string>> cached_for(asio::ip::address address) override;
  // Answers the message through the query path and remembers which name
  // each answered address belongs to.
  asio::awaitable<Result<wire::Message>> exchange(wire::Message message) override;
  std::optional<Result<wire::Message>> exchange_now(const wire::Message& message) override;
  std::optional<Result<std::optional<asio::ip::address_v4>>> resolve_v4_now(std::string_view host,
                                                                           bool enhanced) override;
  asio::awaitable<std::optional<std::string>> reverse_lookup(asio::ip::address address) override;
  asio::awaitable<bool> is_fake_ip(asio::ip::address address) override;
  asio::awaitable<bool> in_fake_ip_range(asio::ip::address address) override;
  bool fake_ip_enabled() const override { return fake_dns_ != nullptr; }
  bool ipv6() const override { return ipv6_.load(std::memory_order_relaxed); }
  void set_ipv6(bool on) override { ipv6_.store(on, std::memory_order_relaxed); }
  ResolverKind kind() const override { return ResolverKind::Enhanced; }
  // Main, fallback, proxy-server and policy clients, one after the other.
  asio::awaitable<void> reset_clients() override;

  // The hosts table's address for a name, following aliases.
  std::optional<asio::ip::address> lookup_hosts(std::string_view host) const;
  // False when the hosts table cannot hold `name` (checked without its text).
  bool hosts_may_hold(const wire::Name& name) const;
  // Writes out pending fake-IP mappings (engine stop).
  void flush();

  // The clock of the answer cache and the reverse-lookup cache; tests move it.
  using Clock = AnswerCache::Clock;
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  explicit EnhancedResolver(Parts parts);
  // Hosts, cache, upstream; the interface's exchange records on top.
  asio::awaitable<Result<wire::Message>> query(const wire::Message& message);
  // The hosts table's or the answer cache's response; none when only an
  // upstream can answer.
  std::optional<Result<wire::Message>> local_answer(const wire::Message& message);
  // Notes, for the reverse-lookup cache, the name each answered address
  // belongs to.
  void remember(const wire::Message& message, const Result<wire::Message>& answered);
  // False when no entry on the hosts table's top level can start a match
  // for a name whose last label is `last_label`.
  bool hosts_top_may_hold(std::string_view last_label) const;
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup_ip(const std::string& host, wire::RecordType type);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::atomic<bool> ipv6_;
  std::shared_ptr<const StringTrie<config::HostTarget>> hosts_;
  // A "*" or leading-dot entry on the table's top level, which may start a
  // match for any name: fixed with the table, so not looked up per query.
  bool hosts_top_wildcard_ = false;
  UpstreamSelection upstreams_;
  std::shared_ptr<AnswerCache> answer_cache_;
  std::shared_ptr<fakeip::FakeDns> fake_dns_;
  struct Remembered {
    std::string host;
    Clock::time_point expires;
  };
  std::unique_ptr<utils::LruMap<asio::ip::address, Remembered>> reverse_cache_;
  // Taken for every answer with an address, a cache hit too.
  utils::BriefMutex reverse_mutex_;
  std::function<Clock::time_point()> now_;
};

}  // namespace skarn::dns
