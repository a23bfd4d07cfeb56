#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/group/member_records.h"
#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::tls {
class TlsClientConfig;
}

// Liveness and delay history of every outbound, and the URL tests that
// record them: an HTTP GET of a test URL sent through the outbound, timed.
// One per engine; groups, health checks, the controller and the host's
// latency requests share it.
namespace skarn::app::remote {

namespace asio = boost::asio;

// One recorded test: when, and the round trip (zero for a failed test).
struct DelayHistory {
  std::chrono::system_clock::time_point time;
  std::chrono::nanoseconds delay{0};
};

// A successful test: the HTTP round trip, and that plus the connection
// set-up through the outbound and the TLS handshake.
struct UrlTestDelay {
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds total{0};
};
using UrlTestResult = Result<UrlTestDelay>;

class ProxyManager final : public proxy::group::MemberRecords {
 public:
  static constexpr std::size_t kTestPermits = 8;
  static constexpr std::size_t kHistoryLength = 10;
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // `tls` holds the trust roots of https tests; null takes the system's.
  ProxyManager(std::optional<std::uint32_t> mark, dns::DnsResolverPtr resolver,
               std::shared_ptr<const tls::TlsClientConfig> tls = nullptr);
  ~ProxyManager() override;

  // True for a name never tested.
  bool alive(const std::string& name) const override;
  // Oldest first; empty for a name never tested.
  std::vector<DelayHistory> delay_history(const std::string& name) const;
  // The alive flag and the newest delay; (true, none) for a name never tested.
  std::pair<bool, std::optional<std::chrono::nanoseconds>> last_delay(const std::string& name) const override;
  // The delays of delay_history.
  std::vector<std::chrono::nanoseconds> delays(const std::string& name) const override;
  // Sets the alive flag off, the history unchanged.
  void mark_dead(const std::string& name) override;
  // Sets the name's alive flag; with a delay also appends to its history,
  // which keeps the newest kHistoryLength entries.
  void record_delay(const std::string& name, bool alive, std::optional<std::chrono::nanoseconds> delay,
                    std::chrono::system_clock::time_point time);

  // One URL test through `outbound`, each step bounded by `timeout` (5 s
  // when none); records its outcome (a failure as delay zero).
  asio::awaitable<UrlTestResult> check(proxy::AnyOutboundHandler outbound, std::string url,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // One test per outbound, each its own task holding one of kTestPermits
  // permits and bounded as a whole by the timeout ("bounded selector health
  // check timed out"); results in input order.
  asio::awaitable<std::vector<UrlTestResult>> check_all(std::vector<proxy::AnyOutboundHandler> outbounds,
                                                        std::string url,
                                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  asio::awaitable<std::vector<UrlTestResult>> url_test(std::vector<proxy::AnyOutboundHandler> outbounds,
                                                       std::string url,
                                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    co_return co_await check_all(std::move(outbounds), std::move(url), timeout);
  }

  // How many tests hold a permit now, and the most that ever did at once.
  std::size_t running_tests() const;
  std::size_t peak_running_tests() const;

 private:
  struct Record {
    bool alive = true;
    std::deque<DelayHistory> history;
  };
  struct Permits;

  asio::awaitable<UrlTestResult> run_test(proxy::AnyOutboundHandler outbound, const std::string& url,
                                          std::chrono::milliseconds timeout);

  const std::optional<std::uint32_t> mark_;
  const dns::DnsResolverPtr resolver_;
  std::shared_ptr<const tls::TlsClientConfig> tls_;
  std::shared_ptr<Permits> permits_;
  mutable std::mutex mutex_;  // records_; never held across a suspension
  std::map<std::string, Record> records_;
};

using ProxyManagerPtr = std::shared_ptr<ProxyManager>;

// Whole milliseconds of the total; none for an error or past 32 bits.
std::optional<std::uint32_t> delay_to_millis(const UrlTestResult& result);
// Names paired with results element by element, as long as the shorter list.
std::vector<std::pair<std::string, std::optional<std::uint32_t>>> encode_latency_results(
    const std::vector<std::string>& names, const std::vector<UrlTestResult>& results);

}  // namespace skarn::app::remote
