/*
 * Answers DNS messages and host name lookups from the nearest source that can: the hosts table,
 * then the answer cache, then the upstream servers. Message queries and address lookups meet in
 * query(), which tries local_answer() before it waits for an upstream. The resolve functions look
 * at hosts entries, address literals and, for IPv4, fake addresses before they build a query at
 * all, and with IPv6 on, resolve() races both families through a shared FamilyRace. Only
 * exchange() and exchange_now() feed the reverse-lookup cache that cached_for() reads, and that
 * cache is touched under reverse_mutex_.
 */
#include "skarn-lib/app/dns/resolver/enhanced_resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/utils/ascii.h"

namespace skarn::dns {

namespace ip = asio::ip;
using wire::Message;
using wire::RecordType;

namespace {

constexpr std::string_view kTarget = "skarn::app::dns::resolver";

// One generator per thread, since a standard engine has no locking of its own and lookups may run
// on several threads. It seeds itself on the thread's first use.
std::minstd_rand& random_source() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return random;
}

// Chooses one address evenly at random. The list must not be empty: size() - 1 would wrap round to
// a huge bound. Callers rely on lookup_ip(), which turns an empty result into an error.
template <typename Address>
Address pick(const std::vector<Address>& found) {
  if (found.size() == 1) return found.front();
  std::uniform_int_distribution<std::size_t> index(0, found.size() - 1);
  return found[index(random_source())];
}

// Returns a view into the caller's text, so that text must outlive the result. Blanks go first
// because they can hide the final dot: " a0.test. " becomes "a0.test." and then "a0.test".
std::string_view trim_name(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The skeleton every locally built answer shares: the request's id, opcode,
// flags, questions and EDNS record; NOERROR, recursion available.
Message local_response(const Message& request, bool authoritative) {
  Message response = Message::response_to(request);
  response.header.checking_disabled = request.header.checking_disabled;
  response.header.authoritative = authoritative;
  response.header.recursion_available = true;
  // The copied EDNS record still carries the request's padding, which is why local_answer() calls
  // drop_padding() on each response it builds from here.
  response.edns = request.edns;
  return response;
}

// Padding is sized for the message it was in; a copy put into another
// message would pad it wrongly.
void drop_padding(Message& message) {
  if (!message.edns) return;
  auto& options = message.edns->options;
  options.erase(std::remove_if(options.begin(), options.end(),
                               [](const wire::EdnsOption& o) { return o.code == wire::kOptionPadding; }),
                options.end());
}

// One of the two family lookups of resolve(): the first to find an address
// wins; one that answers without an address leaves the outcome to the
// other; a failed one drops out.
//
// The two lookups may finish on other threads (the flow engine runs several):
// the state and the timer are only touched under the mutex, and the wait is
// started under it too, so a decision cannot slip in between.
struct FamilyRace {
  // The timer is used as a signal, not as a clock: set to the furthest time point it does not
  // expire by itself, and decide() wakes the waiter by cancelling it.
  explicit FamilyRace(asio::any_io_executor ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::mutex mutex;
  asio::steady_timer wake;
  int pending = 2;
  bool decided = false;
  bool empty_seen = false;
  std::optional<Result<std::optional<ip::address>>> outcome;
  std::optional<SkarnError> last_error;

  // Completes once the race is decided.
  asio::awaitable<void> decided_wait() {
    // Runs when the coroutine has suspended and its handler exists. Checking `decided` and
    // starting the wait under one lock matters because a cancel only reaches waits already
    // started; a decision made between the two steps would leave the waiter asleep.
    auto initiate = [this](auto handler) {
      std::lock_guard lock(mutex);
      if (!decided) {
        // The error code is ignored because cancellation is the expected way for this wait to end.
        wake.async_wait([handler = std::move(handler)](boost::system::error_code) mutable { std::move(handler)(); });
        return;
      }
      auto ex = asio::get_associated_executor(handler, wake.get_executor());
      // Already decided: the handler is posted, not called here, since it would resume the
      // coroutine while this function still holds the mutex, and resolve() locks that same mutex
      // next.
      asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  }

  // Counts one family's result. An address decides at once. "No address" first and then a failure
  // ends in the failure; a failure first and then "no address" ends in "no address"; two failures
  // end in the second one. Results that come after the decision are dropped, so the outcome is set
  // once.
  void finish(Result<std::optional<ip::address>> result) {
    std::lock_guard lock(mutex);
    if (decided) return;
    --pending;
    if (result.ok() && *result) {
      decide(std::move(result));
    } else if (result.ok()) {
      if (empty_seen || pending == 0) decide(std::move(result));
      empty_seen = true;
    } else if (empty_seen) {
      decide(std::move(result));
    } else {
      last_error = result.error();
      if (pending == 0) decide(std::move(result));
    }
  }
  // Called with the mutex held. The outcome is stored before the cancel, so it is there when the
  // waiter resumes.
  void decide(Result<std::optional<ip::address>> result) {
    outcome.emplace(std::move(result));
    decided = true;
    wake.cancel();
  }
};

}  // namespace

std::shared_ptr<EnhancedResolver> EnhancedResolver::create(Parts parts) {
  // Uses new because the constructor is private and out of make_shared's reach. The object has to
  // be owned by a shared_ptr, as resolve() calls shared_from_this().
  return std::shared_ptr<EnhancedResolver>(new EnhancedResolver(std::move(parts)));
}

EnhancedResolver::EnhancedResolver(Parts parts)
    : ipv6_(parts.ipv6),
      hosts_(std::move(parts.hosts)),
      upstreams_(std::move(parts.upstreams)),
      answer_cache_(std::move(parts.answer_cache)),
      fake_dns_(std::move(parts.fake_dns)) {
  // Without this option the pointer stays null, and remember() and cached_for() do nothing.
  if (parts.reverse_lookup_cache) {
    reverse_cache_ = std::make_unique<utils::LruMap<ip::address, Remembered>>(kReverseCacheSize);
  }
  if (hosts_) hosts_top_wildcard_ = hosts_->root().child("*") || hosts_->root().child(std::string_view());
}

// Follows aliases from name to name until an address turns up. No address results when a name is
// missing from the table, when an alias points to itself, or when the search limit is reached.
// Callers then go on with the name they were asked for, not with the last alias target.
std::optional<ip::address> EnhancedResolver::lookup_hosts(std::string_view host) const {
  if (!hosts_) return std::nullopt;
  std::string_view trimmed = trim_name(host);
  // Most names end here, before any text is copied or split.
  const auto last_dot = trimmed.rfind('.');
  // A name without a dot is its own last label.
  if (!hosts_top_may_hold(last_dot == std::string_view::npos ? trimmed : trimmed.substr(last_dot + 1))) {
    return std::nullopt;
  }
  std::string current(trimmed);
  // The limit also ends loops of several names, such as loop1 -> loop2 -> loop1, which the
  // self-alias check below cannot see.
  for (int search = 0; search < kMaxHostsSearches; ++search) {
    // Only the search text is lowered; `current` keeps its case. For an entry self.test ->
    // self.test asked as "SELF.test", the first comparison differs, and the second search ends it.
    std::string lowered = current;
    for (char& c : lowered) c = utils::lower_ascii(c);
    auto labels = StringTrie<config::HostTarget>::valid_and_split_domain(lowered);
    // Text that does not split into labels, or whose first label is empty, ends the search, also
    // when it came from an alias halfway along the chain.
    if (!labels || labels->front().empty()) return std::nullopt;
    const auto* node = hosts_->search(lowered);
    if (!node || !node->value()) return std::nullopt;
    const auto& target = *node->value();
    if (const auto* address = std::get_if<ip::address>(&target)) return *address;
    std::string next(trim_name(std::get<std::string>(target)));
    if (next == current) return std::nullopt;
    current = std::move(next);
  }
  return std::nullopt;
}

// The table's search starts at the name's last label, or at a "*" or
// leading-dot entry on top: without any of them nothing can match.
bool EnhancedResolver::hosts_top_may_hold(std::string_view last_label) const {
  // The size check also protects the fixed buffer below, which holds kMaxLabelLength characters.
  // Callers have already made sure that hosts_ is set.
  if (hosts_top_wildcard_ || last_label.size() > wire::kMaxLabelLength) return true;  // the whole search decides
  char lowered[wire::kMaxLabelLength];
  std::transform(last_label.begin(), last_label.end(), lowered, [](char c) { return utils::lower_ascii(c); });
  return hosts_->root().child(std::string_view(lowered, last_label.size())) != nullptr;
}

// Most queries end here, before the name's text is built.
bool EnhancedResolver::hosts_may_hold(const wire::Name& name) const {
  if (!hosts_ || name.is_root()) return false;
  std::string_view last;
  // Leaves the final label in `last`: for x.WILD.test that is "test". The root name, which has no
  // labels, was turned away above.
  for (std::string_view label : name.labels()) last = label;
  return hosts_top_may_hold(last);
}

// An empty optional means that an upstream has to be asked. A message without questions gets an
// error here, so code that runs after an empty result may use questions.front().
std::optional<Result<Message>> EnhancedResolver::local_answer(const Message& message) {
  if (message.questions.empty()) return Result<Message>(SkarnError::dns("invalid query"));
  const wire::Question& q = message.questions.front();
  // Other record types skip the hosts table, so a TXT query for a listed name still goes on to the
  // cache and the upstream.
  if (is_address_query(message) && hosts_may_hold(q.name)) {
    if (auto found = lookup_hosts(q.name.to_text_no_dot())) {
      // A hosts match settles the query even if the address is of the other family or IPv6 is off:
      // the response then has no answers, and the upstream is not asked.
      Message response = local_response(message, true);
      if (q.type == RecordType::A && found->is_v4()) {
        response.answers.push_back(wire::Record::a(q.name, kHostsTtl, found->to_v4()));
      } else if (q.type == RecordType::AAAA && found->is_v6() && ipv6()) {
        response.answers.push_back(wire::Record::aaaa(q.name, kHostsTtl, found->to_v6()));
      }
      drop_padding(response);
      return Result<Message>(std::move(response));
    }
  }
  if (answer_cache_) {
    if (auto cached = answer_cache_->lookup(q, now())) {
      if (log::enabled(log::Level::Trace, kTarget)) {
        log::trace(kTarget, "cache hit for DNS query, returning cached response {} {}", q.name.to_text(),
                   wire::record_type_name(q.type));
      }
      Message response = local_response(message, false);
      // Only the answer records come from the cache. The id, flags and EDNS record belong to the
      // present request.
      response.answers = std::move(*cached);
      drop_padding(response);
      return Result<Message>(std::move(response));
    }
  }
  return std::nullopt;
}

// Takes the message by reference across a suspension, so the caller must keep it alive until the
// result is in; exchange() and lookup_ip() hold it in their own coroutine frames.
asio::awaitable<Result<Message>> EnhancedResolver::query(const Message& message) {
  // Shown in trace lines only: not built per query otherwise.
  const std::string shown = log::enabled(log::Level::Trace, kTarget) && !message.questions.empty()
                                ? message.questions.front().name.to_text() + " " +
                                      wire::record_type_name(message.questions.front().type)
                                : std::string();
  log::trace(kTarget, "start {}", shown);
  if (auto local = local_answer(message)) co_return std::move(*local);
  // There is a first question here, because local_answer() ends a message without one.
  const wire::Question q = message.questions.front();
  log::trace(kTarget, "querying resolver {}", shown);
  auto answered = co_await upstreams_.exchange(message);
  if (answered.ok() && answer_cache_ && AnswerCache::cacheable(q, *answered)) {
    answer_cache_->store(q, *answered, now());
  }
  log::trace(kTarget, "query completed {}", shown);
  if (answered.ok()) drop_padding(*answered);
  co_return answered;
}

void EnhancedResolver::remember(const Message& message, const Result<Message>& answered) {
  if (!answered.ok() || !reverse_cache_) return;
  const auto& answers = answered->answers;
  // Checked before the name's text is built and the lock is taken, so answers without addresses
  // cost neither.
  if (std::none_of(answers.begin(), answers.end(), [](const wire::Record& r) { return r.address().has_value(); })) {
    return;
  }
  // One buffer per thread: a repeated answer (a cache hit) only moves its
  // entries' expiry, and its name's text is not copied for that.
  thread_local std::string host;
  message.questions.front().name.to_text_no_dot(host);
  const auto expires = now() + kReverseCacheLifetime;
  const bool tracing = log::enabled(log::Level::Trace, kTarget);
  std::lock_guard lock(reverse_mutex_);
  for (const auto& record : answers) {
    const auto address = record.address();
    if (!address) continue;
    if (tracing) log::trace(kTarget, "reverse lookup cache insert: {} -> {}", address->to_string(), host);
    // A repeated answer only moves its entry's expiry (and recency).
    if (auto* entry = reverse_cache_->get(*address); entry && entry->host == host) {
      entry->expires = expires;
    } else {
      reverse_cache_->insert(*address, Remembered{host, expires});
    }
  }
}

// The message is taken by value and lives in this coroutine's frame, which keeps query()'s
// reference valid while an upstream is awaited.
asio::awaitable<Result<Message>> EnhancedResolver::exchange(Message message) {
  auto answered = co_await query(message);
  remember(message, answered);
  co_return answered;
}

// Gives the answer without suspending when hosts or cache hold it, and records its addresses just
// as exchange() does. An empty result tells the caller to use exchange().
std::optional<Result<Message>> EnhancedResolver::exchange_now(const Message& message) {
  if (log::enabled(log::Level::Trace, kTarget)) return std::nullopt;  // the traced path logs each step
  auto answered = local_answer(message);
  if (answered) remember(message, *answered);
  return answered;
}

asio::awaitable<std::optional<std::string>> EnhancedResolver::cached_for(ip::address address) {
  if (!reverse_cache_) co_return std::nullopt;
  std::optional<std::string> found;
  {
    // The name is copied out under the lock, because another thread may replace or evict the entry
    // once the lock is released.
    std::lock_guard lock(reverse_mutex_);
    const auto* entry = reverse_cache_->peek(address);
    // The expiry instant itself counts as expired: an address remembered at 0 ms is found at 2999
    // ms and no longer at 3000 ms.
    if (entry && now() < entry->expires) found = entry->host;
  }
  if (found) log::trace(kTarget, "reverse lookup cache hit: {} -> {}", address.to_string(), *found);
  co_return found;
}

// Uses query() and not exchange(), so these lookups leave the reverse-lookup cache alone. `type`
// must be A or AAAA, as the family filter below treats anything but A as IPv6.
asio::awaitable<Result<std::vector<ip::address>>> EnhancedResolver::lookup_ip(const std::string& host,
                                                                             RecordType type) {
  auto name = wire::Name::from_text(host);
  if (!name.ok()) co_return SkarnError::dns(fmt::format("invalid domain: {}", host));
  Message request = Message::query(std::move(name).value(), type);
  request.header.id = static_cast<std::uint16_t>(random_source()());
  auto answered = co_await query(request);
  if (!answered.ok()) co_return std::move(answered).error();
  std::vector<ip::address> found;
  for (const auto& address : answered->answer_addresses()) {
    // Keeps the asked family only; resolve_v4() and resolve_v6() convert each address with to_v4()
    // or to_v6(), which throw on the other family.
    if (address.is_v4() == (type == RecordType::A)) found.push_back(address);
  }
  // An answer without a fitting address becomes an error, whatever its response code, so a
  // successful result holds at least one address.
  if (found.empty()) co_return SkarnError::dns(fmt::format("no record for hostname: {}", host));
  co_return found;
}

// The outer optional says whether the name could be settled without an upstream, the inner one
// whether it has an IPv4 address. A hosts entry with an IPv6 address is settled without one, so
// neither a fake address nor an upstream is tried for it.
std::optional<Result<std::optional<ip::address_v4>>> EnhancedResolver::resolve_v4_now(std::string_view host,
                                                                                    bool enhanced) {
  using Found = Result<std::optional<ip::address_v4>>;
  if (auto found = lookup_hosts(host)) {
    if (found->is_v4()) return Found(std::optional<ip::address_v4>(found->to_v4()));
    return Found(std::optional<ip::address_v4>());
  }
  const std::string text(host);
  boost::system::error_code ec;
  if (auto literal = ip::make_address_v4(text, ec); !ec) return Found(std::optional<ip::address_v4>(literal));
  // A fake address is given only if the caller asks for `enhanced` and the filter does not cover
  // the name; otherwise the real address has to come from an upstream.
  if (enhanced && fake_dns_ && !fake_dns_->is_filtered(text)) {
    return Found(std::optional<ip::address_v4>(fake_dns_->lookup(text)));
  }
  return std::nullopt;
}

asio::awaitable<Result<std::optional<ip::address_v4>>> EnhancedResolver::resolve_v4(std::string host,
                                                                                  bool enhanced) {
  if (auto now = resolve_v4_now(host, enhanced)) co_return std::move(*now);
  auto found = co_await lookup_ip(host, RecordType::A);
  if (!found.ok()) co_return std::move(found).error();
  std::vector<ip::address_v4> v4;
  for (const auto& a : *found) v4.push_back(a.to_v4());
  co_return std::optional<ip::address_v4>(pick(v4));
}

asio::awaitable<Result<std::optional<ip::address_v6>>> EnhancedResolver::resolve_v6(std::string host, bool) {
  if (auto found = lookup_hosts(host)) {
    if (found->is_v6()) co_return std::optional<ip::address_v6>(found->to_v6());
    co_return std::optional<ip::address_v6>();
  }
  boost::system::error_code ec;
  if (auto literal = ip::make_address_v6(host, ec); !ec) co_return std::optional<ip::address_v6>(literal);
  // Checked after hosts entries and literals, so both still give IPv6 addresses with the switch
  // off.
  if (!ipv6()) co_return SkarnError::dns("ipv6 disabled");
  auto found = co_await lookup_ip(host, RecordType::AAAA);
  if (!found.ok()) co_return std::move(found).error();
  std::vector<ip::address_v6> v6;
  for (const auto& a : *found) v6.push_back(a.to_v6());
  co_return std::optional<ip::address_v6>(pick(v6));
}

asio::awaitable<Result<std::optional<ip::address>>> EnhancedResolver::resolve(std::string host, bool enhanced) {
  boost::system::error_code ec;
  if (auto literal = ip::make_address(host, ec); !ec) co_return std::optional<ip::address>(literal);
  if (!ipv6()) {
    auto v4 = co_await resolve_v4(std::move(host), enhanced);
    if (!v4.ok()) co_return std::move(v4).error();
    if (!*v4) co_return std::optional<ip::address>();
    co_return std::optional<ip::address>(**v4);
  }
  auto ex = co_await asio::this_coro::executor;
  // Shared by this coroutine and both lookups, as the slower lookup may finish after this one has
  // returned. `self` keeps the resolver alive for it in the same way.
  auto race = std::make_shared<FamilyRace>(ex);
  auto self = shared_from_this();
  // IPv6 first, as both are polled in this order.
  auto v6 = [self, race, host, enhanced]() -> asio::awaitable<void> {
    auto found = co_await self->resolve_v6(host, enhanced);
    if (!found.ok()) race->finish(std::move(found).error());
    else race->finish(*found ? std::optional<ip::address>(**found) : std::optional<ip::address>());
  };
  auto v4 = [self, race, host, enhanced]() -> asio::awaitable<void> {
    auto found = co_await self->resolve_v4(host, enhanced);
    if (!found.ok()) race->finish(std::move(found).error());
    else race->finish(*found ? std::optional<ip::address>(**found) : std::optional<ip::address>());
  };
  // Runs at the end of each lookup, with a null pointer if nothing was thrown. An exception has to
  // count as a result, or the race could wait forever for the missing one.
  auto on_throw = [race](std::exception_ptr failure) {
    if (failure) race->finish(SkarnError::other("resolve failed"));
  };
  // co_spawn gets the lambda itself and not its awaitable, so the captures live as long as the
  // coroutine that uses them.
  asio::co_spawn(ex, std::move(v6), on_throw);
  asio::co_spawn(ex, std::move(v4), on_throw);
  co_await race->decided_wait();
  std::lock_guard lock(race->mutex);
  co_return std::move(*race->outcome);
}

// Knows only names behind fake addresses. Real addresses answered through exchange() are found
// with cached_for().
asio::awaitable<std::optional<std::string>> EnhancedResolver::reverse_lookup(ip::address address) {
  log::debug(kTarget, "reverse lookup: {}", address.to_string());
  if (!fake_dns_) co_return std::nullopt;
  co_return fake_dns_->reverse(address);
}

asio::awaitable<bool> EnhancedResolver::is_fake_ip(ip::address address) {
  co_return fake_dns_ && fake_dns_->is_mapped(address);
}

// Looks at the range alone: an address in it may not be mapped to a name yet, in which case
// is_fake_ip() is false.
asio::awaitable<bool> EnhancedResolver::in_fake_ip_range(ip::address address) {
  co_return fake_dns_ && fake_dns_->in_range(address);
}

asio::awaitable<void> EnhancedResolver::reset_clients() {
  // The pointers are copied first, so each client stays alive across the awaits below, which reset
  // them one at a time.
  std::vector<UpstreamClientPtr> clients = upstreams_.main;
  if (upstreams_.fallback) clients.insert(clients.end(), upstreams_.fallback->begin(), upstreams_.fallback->end());
  if (upstreams_.proxy_server_clients) {
    clients.insert(clients.end(), upstreams_.proxy_server_clients->begin(), upstreams_.proxy_server_clients->end());
  }
  if (upstreams_.policy) {
    upstreams_.policy->collect_values(clients);
  }
  for (const auto& client : clients) co_await client->reset();
}

void EnhancedResolver::flush() {
  if (fake_dns_) fake_dns_->flush();
}

}  // namespace skarn::dns
