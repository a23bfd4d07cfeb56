#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/model/runtime/cancellation.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/policies/latency_index.h"
#include "kit/profiles/profile_named_endpoint_inspector.h"
#include "kit/values/date.h"

namespace app {

class TunnelManager;
class ProxySelectionModel;

// One TCP probe's finding: the milliseconds until the connection was
// ready (at least 1), or none: `refused` when the server turned it down (a
// closed port answers at once), otherwise nothing answered by the deadline
// or the host could not be reached at all.
struct TcpProbeResult {
  std::optional<std::uint32_t> milliseconds;
  bool refused = false;
};

// The active profile as latency figures know it: figures of another
// profile (a switch during a run) are dropped.
struct LatencyRunToken {
  std::string profileName;
  kit::Date importedAt{};
  bool operator==(const LatencyRunToken&) const = default;
};

// Latency tests of groups and nodes: through the running engine while
// connected (at most eight checks in flight), by TCP connects to the
// nodes' servers otherwise (at most 32), every figure folded into one
// index bound to the active profile and published to the views at most
// once per 100 ms, or at once when forced.
class ProxyLatencyModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kEngineChecksInFlight = 8;
  static constexpr std::size_t kReachabilityProbesInFlight = 32;
  static constexpr std::uint32_t kActiveCheckTimeoutMs = 3000;
  static constexpr std::uint32_t kProbeDeadlineMs = 1500;
  static constexpr Duration kPublicationInterval = 100ms;

  // Connects to host:port and answers the milliseconds until the
  // connection was ready, or none with whether the server refused it.
  using TcpProbe = std::function<Task<TcpProbeResult>(std::string host, std::uint16_t port, std::uint32_t deadlineMs,
                                                      bool excludeVirtual)>;

  ProxyLatencyModel(TunnelManager& model, ProxySelectionModel& selection, QObject* parent = nullptr);

  // ----- published -----
  const std::map<std::string, kit::ProxyLatencyState>& proxyLatencies() const { return proxyLatencies_; }
  const std::map<std::string, std::map<std::string, kit::Date>>& latencyMeasuredAt() const {
    return latencyMeasuredAt_;
  }
  const std::set<std::string>& proxyLatencyRequests() const { return proxyLatencyRequests_; }
  const std::set<std::string>& memberLatencyRequests() const { return memberLatencyRequests_; }
  const kit::ProxyLatencyIndex& latencyIndex() const { return latencyIndex_; }
  // The members of each published group whose figure was verified through
  // the node's protocol handler (the rest are reachability figures).
  std::map<std::string, std::set<std::string>> verifiedMembers() const;
  // How many publications ran (each writes the pending groups).
  int publications() const { return publications_; }

  // ----- tests -----
  Task<void> testLatency(std::string group);
  Task<void> testLatency(std::string member, std::string group);
  bool isTestingLatency(const std::string& group, const std::optional<std::string>& member) const;
  // The proxies page shows `group`: a test of it, only while connected with
  // the preference on, not while its test runs, and at most once a minute
  // per group (the minute counts from the start of the last such test, for
  // the life of the process). `now` is the caller's clock.
  Task<void> testLatencyOnProxiesOpenIfNeeded(std::string group, kit::Date now);

  // ----- the index and its publication -----
  std::optional<LatencyRunToken> latencyRunToken() const;
  std::optional<LatencyRunToken> prepareLatencyIndex();
  // A whole engine answer for a group (readiness, failover, automatic
  // selection, hot switches, route health): published at once.
  void recordLatencyMeasurements(const kit::ProxyLatencyState& answer, const std::string& group);
  void recordLatencyMeasurement(const std::string& member, kit::ProxyLatencyMeasurement measurement,
                                const std::optional<LatencyRunToken>& token, bool force);
  void flushLatencyIndex(const std::vector<std::string>& groups, bool force);
  std::vector<std::pair<std::string, std::vector<std::string>>> latencyGroupMembership() const;

  // ----- runs -----
  // The engine run of a group; false when checks were sent and none
  // answered.
  Task<bool> measureGroupLatency(std::string group, std::vector<std::string> members,
                                 std::optional<LatencyRunToken> token);
  Task<bool> verifyMemberLatency(std::string group, std::string member, std::optional<LatencyRunToken> token,
                                 bool recordsFailure);
  Task<void> verifySelectedMember(std::string group, std::optional<LatencyRunToken> token);
  Task<void> probeReachability(std::vector<std::string> members, std::optional<LatencyRunToken> token);
  Task<kit::ProxyLatencyMeasurement> reachabilityMeasurement(std::string member,
                                                             std::map<std::string, kit::NamedEndpoint> endpoints,
                                                             bool excludingVirtualInterfaces);
  // Probes leave through the physical network while the tunnel engine
  // carries the system's traffic.
  bool probesExcludeVirtualInterfaces() const;

  // The probe the reachability runs use (a real TCP connect by default).
  TcpProbe tcpProbe;

  // The latency half of the runtime proxy reset.
  void reset();

 signals:
  void proxyLatenciesChanged();
  void latencyRequestsChanged();

 private:
  void publishPendingLatencies();
  // One member through the engine, requesting `url`: the group's check URL.
  // The group's message when its nodes answered none of its checks, naming
  // the URL they requested.
  void reportUnansweredCheck(const std::string& group);
  // Whether the engine's DIRECT outlet gets an answer from `url`.
  Task<bool> directAnswers(std::string url);
  Task<kit::Result<kit::ProxyLatencyMeasurement>> activeLatencyMeasurement(std::string member, std::string url,
                                                                           ProviderMessageClient& client);
  // The failures of a whole engine answer are told apart as a single
  // test's are: a member whose server refuses a TCP connect reads refused.
  Task<void> classifyFailures(std::string group, std::vector<std::string> members,
                              std::optional<LatencyRunToken> token);
  // What a member the engine could not measure is shown as: refused when
  // its server refuses a TCP connect, unreachable otherwise.
  Task<kit::ProxyLatencyMeasurement> failedMeasurement(std::string member);
  ProviderMessageClient latencyProviderClient(CancellationToken cancel);
  bool isCurrent(const std::optional<LatencyRunToken>& token) const { return token == latencyRunToken(); }

  TunnelManager& model_;
  ProxySelectionModel& selection_;
  kit::ProxyLatencyIndex latencyIndex_;
  std::optional<LatencyRunToken> latencyIndexToken_;
  std::set<std::string> pendingLatencyFlush_;
  std::optional<Duration> lastLatencyFlushAt_;
  std::optional<Scheduler::TimerId> latencyFlushTimer_;
  std::map<std::string, std::map<std::string, kit::Date>> pendingLatencyMeasuredAt_;
  std::map<std::string, kit::ProxyLatencyState> proxyLatencies_;
  std::map<std::string, std::map<std::string, kit::Date>> latencyMeasuredAt_;
  std::set<std::string> proxyLatencyRequests_;
  std::set<std::string> memberLatencyRequests_;
  int publications_ = 0;
  std::map<std::string, kit::Date> latencyOnOpenTestedAt_;
};

// The real probe: a non-blocking TCP connect on a pool thread, raced
// against the deadline; `excludeVirtual` ties it to the physical uplink.
Task<TcpProbeResult> probe_tcp_latency(Scheduler& scheduler, std::string host, std::uint16_t port,
                                       std::uint32_t deadlineMs, bool excludeVirtual);
// The connect itself, blocking, on `device` when one is given.
TcpProbeResult tcp_connect_latency(const std::string& host, std::uint16_t port, std::uint32_t deadlineMs,
                                   const std::optional<std::string>& device);
// The interface of the default route with the lowest metric that is not a
// packet tunnel's, from the kernel's IPv4 route table text.
std::optional<std::string> uplink_from_route_table(std::string_view table,
                                                   const std::function<bool(std::string_view)>& isTunnel);
// The same for the calling thread's network; none without such a route.
std::optional<std::string> physical_uplink_interface();

}  // namespace app
